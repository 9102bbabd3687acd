/*
 * Builds media datagrams and signaling frames for tests, and converts between buffers and byte
 * strings. The two media builders take the same fields but lay them out differently. Each works
 * out its total first, because the length goes out near the front, ahead of the extension and
 * body. That length is 16 bits wide, so a total above 65535 would be cut.
 */
#include "tests/service/MediaPacket.h"

#include "basic/utils/ZoCByteStream.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel::test {

ZoCopyOnWriteBuffer MakeUdtV3(const MediaPacketFields& f) {
  // 31 bytes through the extension length, 6 for time, stream type and frame kind, and 1 closing
  // byte make 38; a 10-byte extension and a 100-byte body give 148.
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
  const size_t total = 49 + f.extension.size() + f.body.size();
  ZoCByteStream out;
  out.WriteUInt8(0x02);
  out.WriteUInt16BE(static_cast<uint16_t>(total));
  out.WriteUInt32BE(f.sequence);
  out.WriteUInt16BE(f.packet_type);
  out.WriteUInt64BE(f.tiny_id);
  // Zeros fill this stretch; room_id and location_id are not written in this layout, so setting
  // them changes nothing.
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

std::string MakeFrame(const std::string& head, const std::string& body) {
  ZoCopyOnWriteBuffer frame;
  WriteSignalFrame(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame);
  return ToString(frame);
}

std::string ToString(const ZoCopyOnWriteBuffer& buffer) {
  // Returns early so that no string is built from an empty buffer's pointer.
  if (buffer.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

ZoCopyOnWriteBuffer ToBuffer(const std::string& bytes) {
  return ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
}

}  // namespace zomirel::test
