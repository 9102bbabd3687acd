/*
 * Takes received datagrams apart in layers, without copying and without keeping any state.
 * ReadMediaDatagram, or ReadUdtHead for form 3 alone, finds the bytes behind the datagram head.
 * ReadRtpPackHead is meant for what follows the control head of a video packet, and ReadFrameHead
 * for the payload of raw packet 0. The pointers in the results lead into the caller's buffer,
 * which must therefore outlive them. ReadMediaDatagram writes into its result as it goes, whereas
 * the other readers leave the result untouched when they refuse.
 */
#include "qumo/src/UDT/UdtPkgParser.h"

#include <algorithm>
#include <cstring>

#include "qumo/src/UDT/FecCodec.h"
#include "qumo/src/UDT/UdtPackHelper.h"

namespace zomirel {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The bytes are widened before the shift because a plain uint8_t is promoted to signed int, where
// a first byte of 0x80 or more shifted by 24 would not fit.
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t Get64(const uint8_t* p) {
  return (static_cast<uint64_t>(Get32(p)) << 32) | Get32(p + 4);
}

// Codes 10 to 20 therefore announce 0 to 10 extension items.
constexpr uint8_t kExtCodeMax = 20;
constexpr uint8_t kParserTlvZeroFill = 3;
constexpr uint8_t kParserTlvOriginSeq = 16;

}  // namespace

bool UdtPkgParser::ReadUdtHead(const uint8_t* d, size_t size, UdtDatagramHead* out) {
  constexpr size_t kMinimum = 1 + UdtPackHelper::kHeadLength + 1;
  if (d == nullptr || out == nullptr || size < kMinimum) return false;
  if (d[0] != UdtPackHelper::kStx || d[size - 1] != UdtPackHelper::kEtx) return false;
  UdtDatagramHead h;
  h.size = Get16(d + 1);
  // The size field must match the buffer exactly here, while ReadMediaDatagram also accepts a
  // field smaller than the buffer.
  if (h.size != size) return false;
  h.sequence = Get32(d + 3);
  h.packet_type = Get16(d + 7);
  h.tiny_id = Get64(d + 9);
  h.room_id = Get32(d + 17);
  h.location_id = Get32(d + 21);
  h.packet_number = Get32(d + 25);
  h.ext_length = Get16(d + 29);
  const size_t body_start = UdtPackHelper::kBodyOffset + h.ext_length;
  // An empty body is allowed. With 40 bytes, an extension of 8 puts the body start at 39, the end
  // byte, and gives length 0; an extension of 9 gives 40 and is refused.
  if (body_start > size - 1) return false;
  h.body = d + body_start;
  h.body_length = static_cast<uint32_t>(size - 1 - body_start);
  *out = h;
  return true;
}

UdtPkgParser::MediaResult UdtPkgParser::ReadMediaDatagram(const uint8_t* d, size_t size,
                                                          MediaDatagram* out) {
  constexpr uint8_t kStxV2 = 0x02;
  constexpr uint8_t kEtxV2 = 0x03;
  constexpr size_t kMinimumV2 = 43;
  constexpr size_t kMinimumV3 = 32;
  constexpr size_t kPacketNumberOffsetV2 = 36;
  constexpr size_t kExtLengthOffsetV2 = 40;
  if (out == nullptr || d == nullptr || size == 0) return kMediaEmpty;
  // A single byte would have to serve as both start and end byte, so it gets its own result.
  if (size == 1) return kMediaNoStxEtx;
  MediaDatagram& m = *out;
  if (d[0] == kStxV2 && d[size - 1] == kEtxV2) {
    // The form is stored before the length check so that the caller knows it even after a
    // short-head refusal.
    m.form3 = false;
    if (size < kMinimumV2) return kMediaShortHeadV2;
  } else if (d[0] == UdtPackHelper::kStx && d[size - 1] == UdtPackHelper::kEtx) {
    m.form3 = true;
    if (size < kMinimumV3) return kMediaShortHeadV3;
  } else {
    return kMediaBadStxEtx;
  }
  // Read as signed, a field of 0x8001 becomes -32767. It passes the buffer check below and is
  // refused as a negative remainder.
  m.total_length = static_cast<int16_t>(Get16(d + 1));
  m.sequence = Get32(d + 3);
  m.packet_type = static_cast<int16_t>(Get16(d + UdtPackHelper::kPacketTypeOffset));
  m.packet_number = Get32(d + (m.form3 ? UdtPackHelper::kPacketNumberOffset : kPacketNumberOffsetV2));
  m.ext_length = Get16(d + (m.form3 ? 29 : kExtLengthOffsetV2));
  // The buffer size is converted to a signed type, since a negative total_length turned into
  // size_t would become huge and give the wrong refusal.
  if (static_cast<int64_t>(size) < m.total_length) return kMediaShortBuffer;
  // From the control head up to the end byte; negative when the size field
  // or the extension length does not fit.
  const int32_t head = m.form3 ? static_cast<int32_t>(kMinimumV3) : static_cast<int32_t>(kMinimumV2);
  // The head constant includes the end byte. A form 3 datagram of 48 bytes without extension
  // leaves 48 - 32 = 16 bytes: 6 of control head and 10 of payload.
  const int32_t remaining = m.total_length - head - m.ext_length;
  if (remaining >= 0 && remaining < static_cast<int32_t>(UdtPackHelper::kContrlPkgHeadLength)) {
    return kMediaNoContrlHead;
  }
  if (remaining - static_cast<int32_t>(UdtPackHelper::kContrlPkgHeadLength) <= 0) {
    return kMediaNoPayload;
  }
  // One is taken off because the end byte counted in the head constant lies behind the payload:
  // the control head starts at 31 in form 3 and at 42 in form 2, plus the extension.
  m.contrl_head = d + (head - 1) + m.ext_length;
  ReadContrlPkgHead(m.contrl_head, UdtPackHelper::kContrlPkgHeadLength, m.form3, &m.control);
  m.payload = m.contrl_head + UdtPackHelper::kContrlPkgHeadLength;
  m.payload_length = static_cast<uint32_t>(remaining) - UdtPackHelper::kContrlPkgHeadLength;
  return kMediaOk;
}

bool UdtPkgParser::ReadContrlPkgHead(const uint8_t* p, size_t size, bool form3,
                                     ContrlPkgHead* out) {
  if (p == nullptr || out == nullptr || size < UdtPackHelper::kContrlPkgHeadLength) return false;
  if (form3) {
    out->timestamp = Get32(p);
  } else {
    // A byte copy is used because the extension length can put the control head at any alignment.
    std::memcpy(&out->timestamp, p, 4);
  }
  out->stream_type = p[4];
  out->frame_type = p[5];
  return true;
}

UdtPkgParser::Result UdtPkgParser::ReadRtpPackHead(const uint8_t* p, size_t size,
                                                   RtpPackHead* out) {
  if (p == nullptr || out == nullptr || size < UdtPackHelper::kRtpPackHeadLength) {
    return kNoRtpPackHead;
  }
  RtpPackHead h;
  h.index = p[0];
  h.raw_count = p[1];
  h.fec_count = p[2];
  h.ext_code = p[3];
  h.frame_index = p[4];
  h.gop_index = p[5];
  if (h.raw_count > kMaxRawCount || h.fec_count > kMaxFecCount) return kBadCounts;
  // Indexes below the raw count are frame data and the rest are parity: index 5 with 3 raw packets
  // is parity packet 2.
  h.is_fec = h.index >= h.raw_count;
  h.fec_index = h.is_fec ? static_cast<uint32_t>(h.index - h.raw_count) : 0;
  h.generator = FecCodec::kVandermonde;

  size_t at = UdtPackHelper::kRtpPackHeadLength;
  // Six bytes alone give kNoPayload even when the extension code announces items.
  if (at >= size) return kNoPayload;
  // With a code outside the range, everything after the six bytes counts as payload.
  if (h.ext_code >= UdtPackHelper::kExtCodeBase && h.ext_code <= kExtCodeMax) {
    const int items = h.ext_code - UdtPackHelper::kExtCodeBase;
    for (int i = 0; i < items; ++i) {
      if (at + 2 > size) return kNoPayloadAfterExtHead;
      const uint8_t length = p[at];
      const uint8_t type = p[at + 1];
      // An item shorter than its own length and type bytes would never move on.
      if (length < 2 || at + length > size) return kNoPayloadAfterExtHead;
      // The length of an item includes its own length and type bytes, so 4 means two value bytes.
      // Longer items are accepted and their extra bytes skipped.
      if (type == UdtPackHelper::kExtSplit && length >= 4) {
        h.part_count = p[at + 2];
        h.part_index = p[at + 3];
      } else if (type == UdtPackHelper::kExtGenerator && length >= 3) {
        h.generator = p[at + 2] == UdtPackHelper::kGeneratorCauchy ? FecCodec::kCauchy
                                                                   : FecCodec::kVandermonde;
      }
      // Types that are not known are stepped over by their own length, so new items do not break
      // this reader.
      at += length;
    }
    h.ext_length = static_cast<uint32_t>(at - UdtPackHelper::kRtpPackHeadLength);
    if (at >= size) return kNoPayloadAfterExtHead;
  }
  h.payload = p + at;
  h.payload_length = static_cast<uint32_t>(size - at);
  *out = h;
  return kOk;
}

bool UdtPkgParser::ReadFrameHead(const uint8_t* p, size_t size, FrameHead* out) {
  if (p == nullptr || out == nullptr || size < 4) return false;
  FrameHead h;
  h.ref_frame_index = p[0];
  h.rotation = p[1];
  h.frame_kind = p[2];
  const uint32_t tlv_length = p[3];
  // This is the declared length, up to 259, and is not cut to the bytes given. A caller must
  // compare it with its own size before skipping that far.
  h.frame_head_length = tlv_length + 4;
  const size_t end = std::min<size_t>(size, h.frame_head_length);
  size_t at = 4;
  while (at + 2 <= end) {
    const uint8_t type = p[at];
    const uint8_t length = p[at + 1];
    // Unlike in the extension items, the length here covers the value only. An item that does not
    // fit ends the loop, and the items read before it are kept.
    if (at + 2 + length > end) break;
    if (length >= 4 && type == kParserTlvZeroFill) h.zero_fill_number = Get32(p + at + 2);
    if (length >= 4 && type == kParserTlvOriginSeq) {
      h.origin_seq = Get32(p + at + 2);
      h.has_origin_seq = true;
    }
    // Even an item of length 0 moves on by two bytes, so the loop ends.
    at += 2 + length;
  }
  *out = h;
  return true;
}

}  // namespace zomirel
