/*
 * Builds media packets in two binary layouts, turns one layout into the other, and packs and
 * unpacks signaling frames. A relayed datagram is parsed into a head and a control head, gathered
 * into MediaPacketFields, and written again by the same V2 writer that direct callers use. The
 * functions share no state, so they can be called in any order.
 */
#include "service/MediaPacket.h"

#include "basic/utils/ZoCByteStream.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace zomirel::test {

ZoCopyOnWriteBuffer MakeUdtV3(const MediaPacketFields& f) {
  // The 38 fixed bytes are 31 up to the extension, 6 for frame time, stream type and frame kind,
  // and 1 closing byte. With a 4-byte extension and a 100-byte body the length field holds 142.
  const size_t total = 38 + f.extension.size() + f.body.size();
  ZoCByteStream out;
  out.WriteUInt8(0x07);
  out.WriteUInt16BE(static_cast<uint16_t>(total));
  out.WriteUInt32BE(f.sequence);
  out.WriteUInt16BE(f.packet_type);
  out.WriteUInt64BE(f.tiny_id);
  out.WriteUInt32BE(f.room_id);
  out.WriteUInt32BE(f.location_id);
  out.WriteUInt32BE(f.stream_value);
  out.WriteUInt16BE(static_cast<uint16_t>(f.extension.size()));
  out.WriteBytes(f.extension.data(), static_cast<uint32_t>(f.extension.size()));
  out.WriteUInt32BE(f.frame_time_ms);
  out.WriteUInt8(f.stream_type);
  out.WriteUInt8(f.frame_kind);
  out.WriteBytes(f.body.data(), static_cast<uint32_t>(f.body.size()));
  out.WriteUInt8(0x08);
  return ZoCopyOnWriteBuffer(out.Data(), out.Length());
}

ZoCopyOnWriteBuffer MakeUdtV2(const MediaPacketFields& f) {
  // Fixed bytes here are 42 before the extension, 6 between it and the body, and 1 at the end;
  // adding or resizing a field means changing this sum too.
  const size_t total = 49 + f.extension.size() + f.body.size();
  ZoCByteStream out;
  out.WriteUInt8(0x02);
  out.WriteUInt16BE(static_cast<uint16_t>(total));
  out.WriteUInt32BE(f.sequence);
  out.WriteUInt16BE(f.packet_type);
  out.WriteUInt64BE(f.tiny_id);
  // Zero filler that keeps stream_value at offset 36, after the 17 bytes written so far.
  const uint8_t unread[19] = {};
  out.WriteBytes(unread, sizeof(unread));
  out.WriteUInt32BE(f.stream_value);
  out.WriteUInt16BE(static_cast<uint16_t>(f.extension.size()));
  out.WriteBytes(f.extension.data(), static_cast<uint32_t>(f.extension.size()));
  // Lowest byte first, unlike the other integers: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    out.WriteUInt8(static_cast<uint8_t>(f.frame_time_ms >> shift));
  }
  out.WriteUInt8(f.stream_type);
  out.WriteUInt8(f.frame_kind);
  out.WriteBytes(f.body.data(), static_cast<uint32_t>(f.body.size()));
  out.WriteUInt8(0x03);
  return ZoCopyOnWriteBuffer(out.Data(), out.Length());
}

std::optional<std::string> RelayAsV2(std::string_view v3) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(v3.data());
  UdtDatagramHead head;
  if (!UdtPkgParser::ReadUdtHead(bytes, v3.size(), &head)) return std::nullopt;
  ContrlPkgHead control;
  if (!UdtPkgParser::ReadContrlPkgHead(head.body, head.body_length, true, &control)) {
    return std::nullopt;
  }
  MediaPacketFields f;
  switch (head.packet_type) {
    case UdtPackHelper::kTypeMedia:
    case UdtPackHelper::kTypeFec:
    case UdtPackHelper::kTypeCopy:
      f.packet_type = static_cast<uint16_t>(head.packet_type + 1);
      break;
    default:
      return std::nullopt;
  }
  // room_id and location_id stay at 0, since the V2 writer has no place for them.
  f.sequence = head.sequence;
  f.tiny_id = head.tiny_id;
  f.stream_value = head.packet_number;
  f.frame_time_ms = control.timestamp;
  f.stream_type = control.stream_type;
  f.frame_kind = control.frame_type;
  // The extension ends where head.body begins, so stepping back by its length finds its start
  // inside v3.
  const uint8_t* ext = head.body - head.ext_length;
  f.extension.assign(reinterpret_cast<const char*>(ext), head.ext_length);
  // head.body still starts with the control head, already read into the fields above, so it is
  // skipped here.
  f.body.assign(reinterpret_cast<const char*>(head.body + UdtPackHelper::kContrlPkgHeadLength),
                head.body_length - UdtPackHelper::kContrlPkgHeadLength);
  if (f.body.empty()) return std::nullopt;
  return ToString(MakeUdtV2(f));
}

std::string MakeFrame(const std::string& head, const std::string& body) {
  ZoCopyOnWriteBuffer frame;
  WriteSignalFrame(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame);
  return ToString(frame);
}

// On false, head and body keep their former contents.
bool SplitFrame(const std::string& frame, std::string* head, std::string* body) {
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  if (ParseUdpPacket(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &body_length,
                     &body_offset, nullptr, nullptr) != kUdpPacketSignalFrame) {
    return false;
  }
  *head = frame.substr(SignalFrame::kHeadOffset, body_offset - SignalFrame::kHeadOffset);
  *body = frame.substr(body_offset, static_cast<size_t>(body_length));
  return true;
}

std::string ToString(const ZoCopyOnWriteBuffer& buffer) {
  // An empty buffer returns early, so no string is built from its data pointer.
  if (buffer.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

ZoCopyOnWriteBuffer ToBuffer(const std::string& bytes) {
  return ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
}

}  // namespace zomirel::test
