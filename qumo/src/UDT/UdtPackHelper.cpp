/*
 * Writes the parts of an outgoing datagram into a caller's buffer. Each Write call puts its bytes
 * at `p` and returns the position after them, so calls chain in wire order; none takes a buffer
 * size, so the caller must leave room. Init supplies the ids that every UDT head carries.
 * WriteFrameHead also remembers where its zero-fill count sits and WritePayload patches it later,
 * so the head must come first and its buffer must stay in place.
 */
#include "qumo/src/UDT/UdtPackHelper.h"

#include <cstring>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

// Shifting makes the bytes big-endian on any host and at any alignment: 0x1234 goes out as 12 34.
uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

uint8_t* Put64(uint8_t* p, uint64_t v) {
  p = Put32(p, static_cast<uint32_t>(v >> 32));
  return Put32(p, static_cast<uint32_t>(v));
}

// Frame head: three bytes, the TLV length, then two 6-byte TLV items.
constexpr uint8_t kTlvLength = 12;
constexpr uint8_t kTlvZeroFill = 3;
constexpr uint8_t kTlvOriginSeq = 16;
// Type, length and a 4-byte value make 6 bytes; two such items give the 12 in kTlvLength.
constexpr uint8_t kTlvValueLength = 4;

}  // namespace

UdtPackHelper::UdtPackHelper() : creation_tick_(zof_gettickcount()) {}

void UdtPackHelper::Init(uint64_t tiny_id, uint32_t room_id, uint32_t location_id) {
  tiny_id_ = tiny_id;
  room_id_ = room_id;
  location_id_ = location_id;
}

// Copies the host's byte order, unlike the Put helpers.
uint8_t* UdtPackHelper::WriteLength(uint8_t* p, uint16_t length) {
  std::memcpy(p, &length, sizeof(length));
  return p + sizeof(length);
}

uint8_t* UdtPackHelper::WriteStx(uint8_t* p) {
  *p = kStx;
  return p + 1;
}

uint8_t* UdtPackHelper::WriteUdtHead(uint8_t* p, uint16_t size, uint16_t type,
                                     uint32_t packet_number) {
  // The atomic add gives each head its own number, even across threads. Only the low 32 bits are
  // sent, so the field wraps.
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  p = Put16(p, size);
  p = Put32(p, static_cast<uint32_t>(seq));
  p = Put16(p, type);
  p = Put64(p, tiny_id_);
  p = Put32(p, room_id_);
  p = Put32(p, location_id_);
  p = Put32(p, packet_number);
  return Put16(p, 0);
}

uint8_t* UdtPackHelper::WriteContrlPkgHead(uint8_t* p, uint32_t timestamp, uint8_t stream_type,
                                           uint8_t frame_type) {
  p = Put32(p, timestamp);
  *p++ = stream_type;
  *p++ = frame_type;
  return p;
}

uint8_t* UdtPackHelper::WriteRtpPackHead(uint8_t* p, uint8_t index, uint8_t raw_count,
                                         uint8_t fec_count, uint8_t ext_code,
                                         uint8_t frame_index, uint8_t gop_index) {
  *p++ = index;
  *p++ = raw_count;
  *p++ = fec_count;
  *p++ = ext_code;
  *p++ = frame_index;
  *p++ = gop_index;
  return p;
}

// Takes 8 bytes for a split frame and 4 otherwise, so later offsets depend on `part_count`.
uint8_t* UdtPackHelper::WritePkgExtHead(uint8_t* p, uint8_t part_count, uint8_t part_index) {
  if (part_count >= 2) {
    *p++ = kExtItemLength;
    *p++ = kExtSplit;
    *p++ = part_count;
    *p++ = part_index;
  }
  *p++ = kExtItemLength;
  *p++ = kExtGenerator;
  *p++ = kGeneratorCauchy;
  *p++ = 0;
  return p;
}

uint8_t* UdtPackHelper::WriteFrameHead(uint8_t* p, uint8_t ref_frame_index, uint8_t rotation,
                                       uint8_t frame_kind, uint32_t origin_seq) {
  *p++ = ref_frame_index;
  *p++ = rotation;
  *p++ = frame_kind;
  *p++ = kTlvLength;
  *p++ = kTlvZeroFill;
  *p++ = kTlvValueLength;
  zero_fill_at_ = p;
  p = Put32(p, 0);
  *p++ = kTlvOriginSeq;
  *p++ = kTlvValueLength;
  return Put32(p, origin_seq);
}

uint8_t* UdtPackHelper::WritePayload(uint8_t* p, const uint8_t* frame, uint32_t frame_length,
                                     uint32_t offset, uint32_t payload_length) {
  // Summed in 64 bits, since a 32-bit sum could wrap and pass the check.
  const uint64_t end = static_cast<uint64_t>(offset) + payload_length;
  if (end <= frame_length) {
    if (payload_length > 0) std::memcpy(p, frame + offset, payload_length);
    return p + payload_length;
  }
  // With a 1000-byte frame, offset 900 and length 300, 100 bytes are copied, 200 zeroed and 200
  // recorded. An offset past the frame copies nothing.
  const uint32_t copied = offset < frame_length ? frame_length - offset : 0;
  if (copied > 0) std::memcpy(p, frame + offset, copied);
  std::memset(p + copied, 0, payload_length - copied);
  if (zero_fill_at_ != nullptr) Put32(zero_fill_at_, static_cast<uint32_t>(end - frame_length));
  return p + payload_length;
}

uint8_t* UdtPackHelper::WriteEtx(uint8_t* p) {
  *p = kEtx;
  return p + 1;
}

void UdtPackHelper::SetPacketType(uint8_t* datagram, uint16_t type) {
  Put16(datagram + kPacketTypeOffset, type);
}

uint32_t UdtPackHelper::ServerTimestamp(uint32_t pts) {
  const int32_t day_ms = zof_pts_to_server_day_ms(pts);
  // Zero counts as no conversion, and the pts goes out unchanged.
  return day_ms == 0 ? pts : static_cast<uint32_t>(day_ms);
}

}  // namespace zomirel
