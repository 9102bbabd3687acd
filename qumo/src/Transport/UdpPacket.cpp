/*
 * Tells the kind of a UDP datagram from its bytes and builds signal frames. Parsing picks a layout
 * by the first byte, then requires the end byte and the length fields to agree with the datagram's
 * size before it reports where the body lies. Writing produces the same frame layout that parsing
 * accepts: start byte, two big-endian 32-bit lengths, head, body, end byte. The functions share no
 * state.
 */
#include "qumo/src/Transport/UdpPacket.h"

#include <cstdint>
#include <limits>

#include "basic/utils/ZoCByteStream.h"

namespace zomirel {
namespace {

constexpr size_t kMinimumDatagram = 5;

// The kind stays unknown until every check has passed, so an early return of a fresh value means
// "not recognized".
struct Classified {
  UdpPacketKind kind = kUdpPacketUnknown;
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  uint64_t tiny_id = 0;
  uint32_t stream_type = 0;
};

Classified ClassifyFrame(const uint8_t* data, size_t size) {
  Classified out;
  // The size test comes first because the end byte and both length fields are read on the strength
  // of it.
  if (size < SignalFrame::kOverhead || data[size - 1] != SignalFrame::kEnd) return out;
  const uint64_t head = ZoCByteStream::GetUInt32BE(data + SignalFrame::kHeadLengthOffset);
  const uint64_t body = ZoCByteStream::GetUInt32BE(data + SignalFrame::kBodyLengthOffset);
  // 64-bit sums of two 32-bit values cannot wrap.
  if (head + body + SignalFrame::kOverhead != size) return out;
  out.kind = kUdpPacketSignalFrame;
  out.body_length = body;
  // With a 4-byte head and an 86-byte body, 4 + 86 + 10 matches a size of 100, and the body starts
  // at 4 + 9 = 13.
  out.body_offset = static_cast<uint32_t>(head + SignalFrame::kHeadOffset);
  return out;
}

// Both media versions run through the same checks; Layout supplies the offsets and marker bytes
// that differ.
template <typename Layout>
Classified ClassifyMedia(const uint8_t* data, size_t size, UdpPacketKind kind) {
  Classified out;
  if (size < Layout::kOverhead || data[size - 1] != Layout::kEtx) return out;
  // The field holds the size of the whole datagram in 16 bits, so nothing above 65535 bytes can
  // match.
  if (ZoCByteStream::GetUInt16BE(data + Layout::kLengthOffset) != size) return out;
  const uint64_t extension = ZoCByteStream::GetUInt16BE(data + Layout::kExtensionLengthOffset);
  // A media packet always carries a body.
  if (size <= extension + Layout::kOverhead) return out;
  out.kind = kind;
  out.tiny_id = ZoCByteStream::GetUInt64BE(data + Layout::kTinyIdOffset);
  // The extension varies in length and sits before this field and the body, so both positions
  // shift by it.
  out.stream_type = data[extension + Layout::kStreamTypeAfterExtension];
  out.body_length = size - Layout::kOverhead - extension;
  out.body_offset = static_cast<uint32_t>(extension + Layout::kBodyAfterExtension);
  return out;
}

}  // namespace

// Outputs are written on success only, and null ones are skipped. A signal frame leaves tiny_id
// and stream_type untouched, so callers must initialize them.
UdpPacketKind ParseUdpPacket(const uint8_t* data, size_t size, uint64_t* body_length,
                             uint32_t* body_offset, uint64_t* tiny_id, uint32_t* stream_type) {
  if (data == nullptr || size < kMinimumDatagram) return kUdpPacketUnknown;
  Classified result;
  switch (data[0]) {
    case SignalFrame::kStart:
      result = ClassifyFrame(data, size);
      break;
    case UdtPkgHeadV3::kStx:
      result = ClassifyMedia<UdtPkgHeadV3>(data, size, kUdpPacketUdtV3);
      break;
    case UdtPkgHeadV2::kStx:
      result = ClassifyMedia<UdtPkgHeadV2>(data, size, kUdpPacketUdtV2);
      break;
    default:
      break;
  }
  if (result.kind == kUdpPacketUnknown) return kUdpPacketUnknown;
  if (body_length != nullptr) *body_length = result.body_length;
  if (body_offset != nullptr) *body_offset = result.body_offset;
  if (result.kind != kUdpPacketSignalFrame) {
    if (tiny_id != nullptr) *tiny_id = result.tiny_id;
    if (stream_type != nullptr) *stream_type = result.stream_type;
  }
  return result.kind;
}

UdpPacketKind ParseUdpPacket(const ZoCopyOnWriteBuffer& packet, uint64_t* body_length,
                             uint32_t* body_offset, uint64_t* tiny_id, uint32_t* stream_type) {
  return ParseUdpPacket(packet.cdata(), packet.size(), body_length, body_offset, tiny_id,
                        stream_type);
}

// The frame is emptied before any check of the inputs, so a failed call leaves it empty.
bool WriteSignalFrame(const uint8_t* head, size_t head_length, const uint8_t* body,
                      size_t body_length, ZoCopyOnWriteBuffer* frame) {
  if (frame == nullptr) return false;
  frame->Clear();
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  // Each length is limited before they are added, so a 64-bit sum cannot wrap; the finished frame
  // must fit 32 bits too.
  if (head_length > kMax || body_length > kMax ||
      head_length + body_length > kMax - SignalFrame::kOverhead) {
    return false;
  }
  // A null pointer is accepted for an empty part only.
  if ((head == nullptr && head_length != 0) || (body == nullptr && body_length != 0)) {
    return false;
  }
  uint8_t prefix[SignalFrame::kHeadOffset];
  prefix[0] = SignalFrame::kStart;
  ZoCByteStream::PutUInt32BE(prefix + SignalFrame::kHeadLengthOffset,
                             static_cast<uint32_t>(head_length));
  ZoCByteStream::PutUInt32BE(prefix + SignalFrame::kBodyLengthOffset,
                             static_cast<uint32_t>(body_length));
  frame->EnsureCapacity(head_length + body_length + SignalFrame::kOverhead);
  frame->AppendData(prefix, sizeof(prefix));
  if (head_length != 0) frame->AppendData(head, head_length);
  if (body_length != 0) frame->AppendData(body, body_length);
  const uint8_t end = SignalFrame::kEnd;
  frame->AppendData(&end, 1);
  return true;
}

int packSignalFrame(const PbBuffer& head, const PbBuffer& body, ZoCopyOnWriteBuffer& packet) {
  // Position is the number of bytes used, capped at the buffer's size: position 40 of 100 packs 40
  // bytes, position 120 packs 100.
  const uint32_t head_length = head.position <= head.size ? head.position : head.size;
  const uint32_t body_length = body.position <= body.size ? body.position : body.size;
  WriteSignalFrame(head.data, head_length, body.data, body_length, &packet);
  return 0;
}

}  // namespace zomirel
