/*
 * Out-of-line half of the varint codec: the slow paths that the inline calls fall back to near the
 * end of a buffer, the length fix-up for long nested messages, and field skipping. State lives in
 * the caller's PbBuffer, whose position moves past what is written or consumed. A decoder reads a
 * tag first, then either reads the value or passes the wire type to the skipper.
 */
#include "basic/utils/zog_pb.h"

#include <cstring>

using zog_pb_detail::Remaining;

namespace zog_pb_detail {

// Encoding to scratch first gives the exact size, so 300 still fits when just 2 bytes remain, and
// a value that doesn't fit leaves the buffer untouched.
bool WriteVarintNearEnd(PbBuffer* buffer, uint64_t value) {
  uint8_t scratch[kPbMaxVarintBytes];
  const uint32_t n = PbEncodeVarint(scratch, value);
  return PbBuffer_WriteRaw(buffer, scratch, n);
}

bool ReadVarintNearEnd(PbBuffer* buffer, uint64_t* value) {
  uint64_t result = 0;
  uint32_t shift = 0;
  uint8_t byte = 0;
  do {
    // Shifts run 0, 7, ... 63, which allows ten bytes; an eleventh would shift by 70, undefined
    // for 64 bits.
    if (shift > 63) return false;
    if (!PbBuffer_ReadRaw(buffer, &byte, 1)) return false;
    result |= uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
  } while (byte & 0x80);
  *value = result;
  return true;
}

}  // namespace zog_pb_detail

uint32_t PbEncodeVarint(uint8_t scratch[kPbMaxVarintBytes], uint64_t value) {
  uint32_t n = 0;
  while (value >= 0x80) {
    // The cast keeps the low 7 bits plus the continuation bit: 300 becomes AC 02.
    scratch[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  scratch[n++] = static_cast<uint8_t>(value);
  return n;
}

bool zog_pb_detail::EndLongSubMessage(PbBuffer* buffer, uint32_t start) {
  uint32_t length = buffer->position - start;
  uint8_t scratch[kPbMaxVarintBytes];
  uint32_t n = PbEncodeVarint(scratch, length);
  uint32_t extra = n - 1;
  // Checked before anything moves, so on failure the nested bytes and position stay as they were.
  if (extra > Remaining(buffer)) return false;
  if (extra > 0) {
    // Must precede the length write, which overlaps the payload's old place. For 300 bytes, n is 2
    // and the payload moves up by 1. Bytes before start - 1 stay put, so the start of an enclosing
    // message remains valid.
    std::memmove(buffer->data + start + extra, buffer->data + start, length);
    buffer->position += extra;
  }
  std::memcpy(buffer->data + start - 1, scratch, n);
  return true;
}

bool PbDecoder_ReadVarint(PbBuffer* buffer, void* destination, uint32_t width) {
  uint64_t value = 0;
  if (!zog_pb_detail::ReadVarint64(buffer, &value)) return false;
  switch (width) {
    case 1: {
      uint8_t v = static_cast<uint8_t>(value);
      std::memcpy(destination, &v, sizeof(v));
      return true;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(destination, &v, sizeof(v));
      return true;
    }
    case 8:
      std::memcpy(destination, &value, sizeof(value));
      return true;
    default:
      // The varint is already consumed here, though nothing is stored.
      return false;
  }
}

bool PbDecoder_SkipVarint(PbBuffer* buffer) {
  uint8_t byte = 0;
  do {
    if (!PbBuffer_ReadRaw(buffer, &byte, 1)) return false;
  } while (byte & 0x80);
  return true;
}

bool PbDecoder_SkipField(PbBuffer* buffer, uint32_t wire_type) {
  switch (wire_type) {
    case kPbWireVarint:
      return PbDecoder_SkipVarint(buffer);
    case kPbWireFixed64:
      // A null destination makes this a bounds-checked advance without a copy.
      return PbBuffer_ReadRaw(buffer, nullptr, 8);
    case kPbWireLengthDelimited:
      return PbDecoder_SkipLengthDelimited(buffer);
    case kPbWireFixed32:
      return PbBuffer_ReadRaw(buffer, nullptr, 4);
    default:
      return false;  // groups (3, 4) and undefined types
  }
}
