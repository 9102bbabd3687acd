// Protobuf wire-format coding by hand, over a fixed buffer that never grows.
// Writers produce wire types 0 (varint) and 2 (length-delimited); readers skip
// types 0, 1, 2 and 5. Integers go out as varints of their 64-bit widening
// (sign-extended for int32, so a negative int32 takes 10 bytes); no zig-zag.
//
// The calls are inline with a fast path for the common case (room for the
// longest varint, or input that holds it), and take the checked byte-by-byte
// way only near the end of the buffer; both give the same bytes and results.
#pragma once

#include <cstdint>
#include <cstring>

// A cursor that does not own its storage. Writing: size is the capacity and
// position the bytes written. Reading: size is the input length and position
// the next byte. A nested-message cursor points into its parent's storage.
struct PbBuffer {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t position = 0;
};

enum : uint32_t {
  kPbWireVarint = 0,
  kPbWireFixed64 = 1,
  kPbWireLengthDelimited = 2,
  kPbWireFixed32 = 5,
};

constexpr uint32_t kPbMaxVarintBytes = 10;

// Writers return true when everything fitted. A piece that does not fit is
// not written at all; pieces before it stay and the position is not restored.
inline bool PbBuffer_WriteRaw(PbBuffer* buffer, const void* bytes, uint32_t count);
uint32_t PbEncodeVarint(uint8_t scratch[kPbMaxVarintBytes], uint64_t value);
inline bool PbEncoder_WriteVarint(PbBuffer* buffer, uint64_t value);
inline bool PbEncoder_WriteTag(PbBuffer* buffer, uint32_t field_number, uint32_t wire_type);
inline bool PbEncoder_WriteUInt64Field(PbBuffer* buffer, uint32_t field_number, uint64_t value);
inline bool PbEncoder_WriteBytesField(PbBuffer* buffer, uint32_t field_number, const void* bytes,
                                      uint32_t length);

// An embedded message in one pass: Begin writes the tag and a one-byte length
// placeholder and gives the position after it; the caller encodes the nested
// fields into the same buffer; End writes the real length, moving the nested
// bytes up when the length needs more than one byte. Nests to any depth.
inline bool PbEncoder_BeginSubMessage(PbBuffer* buffer, uint32_t field_number, uint32_t* start);
inline bool PbEncoder_EndSubMessage(PbBuffer* buffer, uint32_t start);

// Readers return false on failure, leaving the position after the bytes
// consumed so far.
inline bool PbBuffer_ReadRaw(PbBuffer* buffer, void* destination, uint32_t count);
// Width 1, 4 or 8: stores the low 8, 32 or all 64 bits of a varint of at most
// 10 bytes.
bool PbDecoder_ReadVarint(PbBuffer* buffer, void* destination, uint32_t width);
inline bool PbDecoder_ReadBool(PbBuffer* buffer, bool* destination);
inline bool PbDecoder_ReadUInt32(PbBuffer* buffer, uint32_t* destination);
inline bool PbDecoder_ReadUInt64(PbBuffer* buffer, uint64_t* destination);
// Copies a length-delimited field into capacity bytes (not terminated).
inline bool PbDecoder_ReadBytes(PbBuffer* buffer, void* destination, uint32_t capacity,
                                uint32_t* length);
// The nested cursor is a view over the parent's input; nothing is copied.
inline bool PbDecoder_ReadSubMessage(PbBuffer* buffer, PbBuffer* message);
// False with *end set at the end of the input (also inside a varint) and on a
// zero tag, which ends a message; false without it for a malformed varint.
inline bool PbDecoder_ReadTag(PbBuffer* buffer, uint32_t* field_number, uint32_t* wire_type,
                              bool* end);
bool PbDecoder_SkipVarint(PbBuffer* buffer);
inline bool PbDecoder_SkipLengthDelimited(PbBuffer* buffer);
bool PbDecoder_SkipField(PbBuffer* buffer, uint32_t wire_type);

// ---- Inline definitions ----

namespace zog_pb_detail {

// Guarded so that a position past the size never wraps into a large count.
inline uint32_t Remaining(const PbBuffer* buffer) {
  return buffer->position < buffer->size ? buffer->size - buffer->position : 0;
}

// The checked ways, for the last bytes of a buffer.
bool WriteVarintNearEnd(PbBuffer* buffer, uint64_t value);
bool ReadVarintNearEnd(PbBuffer* buffer, uint64_t* value);
// A nested message of 128 bytes or more, whose length takes more than the
// placeholder byte.
bool EndLongSubMessage(PbBuffer* buffer, uint32_t start);

// A varint of at most 10 bytes into `value`; false, with the position after
// what was consumed, when more would follow.
inline bool ReadVarint64(PbBuffer* buffer, uint64_t* value) {
  if (Remaining(buffer) < kPbMaxVarintBytes) return ReadVarintNearEnd(buffer, value);
  const uint8_t* p = buffer->data + buffer->position;
  if (p[0] < 0x80) {
    *value = p[0];
    buffer->position += 1;
    return true;
  }
  uint64_t result = 0;
  for (uint32_t i = 0; i < kPbMaxVarintBytes; ++i) {
    const uint8_t byte = p[i];
    result |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) {
      buffer->position += i + 1;
      *value = result;
      return true;
    }
  }
  buffer->position += kPbMaxVarintBytes;
  return false;
}

// A length prefix read at its full 64 bits: cut to 32, a length of 2^32 + 3
// would pass for 3 and the rest of the field would be read as new fields.
inline bool ReadLength(PbBuffer* buffer, uint32_t* length) {
  uint64_t n = 0;
  if (!ReadVarint64(buffer, &n)) return false;
  if (n > Remaining(buffer)) return false;
  *length = static_cast<uint32_t>(n);
  return true;
}

}  // namespace zog_pb_detail

inline bool PbBuffer_WriteRaw(PbBuffer* buffer, const void* bytes, uint32_t count) {
  if (count > zog_pb_detail::Remaining(buffer)) return false;
  if (bytes != nullptr && count > 0) std::memcpy(buffer->data + buffer->position, bytes, count);
  buffer->position += count;
  return true;
}

inline bool PbEncoder_WriteVarint(PbBuffer* buffer, uint64_t value) {
  if (zog_pb_detail::Remaining(buffer) < kPbMaxVarintBytes) {
    return zog_pb_detail::WriteVarintNearEnd(buffer, value);
  }
  uint8_t* p = buffer->data + buffer->position;
  uint32_t n = 0;
  while (value >= 0x80) {
    p[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  p[n++] = static_cast<uint8_t>(value);
  buffer->position += n;
  return true;
}

inline bool PbEncoder_WriteTag(PbBuffer* buffer, uint32_t field_number, uint32_t wire_type) {
  return PbEncoder_WriteVarint(buffer, (uint64_t{field_number} << 3) | wire_type);
}

inline bool PbEncoder_WriteUInt64Field(PbBuffer* buffer, uint32_t field_number, uint64_t value) {
  return PbEncoder_WriteTag(buffer, field_number, kPbWireVarint) &&
         PbEncoder_WriteVarint(buffer, value);
}

inline bool PbEncoder_WriteBytesField(PbBuffer* buffer, uint32_t field_number, const void* bytes,
                                      uint32_t length) {
  return PbEncoder_WriteTag(buffer, field_number, kPbWireLengthDelimited) &&
         PbEncoder_WriteVarint(buffer, length) && PbBuffer_WriteRaw(buffer, bytes, length);
}

inline bool PbEncoder_BeginSubMessage(PbBuffer* buffer, uint32_t field_number, uint32_t* start) {
  if (!PbEncoder_WriteTag(buffer, field_number, kPbWireLengthDelimited) ||
      !PbEncoder_WriteVarint(buffer, 0)) {
    return false;
  }
  *start = buffer->position;
  return true;
}

inline bool PbEncoder_EndSubMessage(PbBuffer* buffer, uint32_t start) {
  // The placeholder byte sits just before start.
  if (start == 0 || start > buffer->position || buffer->position > buffer->size) return false;
  const uint32_t length = buffer->position - start;
  if (length >= 0x80) return zog_pb_detail::EndLongSubMessage(buffer, start);
  buffer->data[start - 1] = static_cast<uint8_t>(length);
  return true;
}

inline bool PbBuffer_ReadRaw(PbBuffer* buffer, void* destination, uint32_t count) {
  if (count > zog_pb_detail::Remaining(buffer)) return false;
  if (destination != nullptr && count > 0) {
    std::memcpy(destination, buffer->data + buffer->position, count);
  }
  buffer->position += count;
  return true;
}

inline bool PbDecoder_ReadBool(PbBuffer* buffer, bool* destination) {
  uint64_t v = 0;
  if (!zog_pb_detail::ReadVarint64(buffer, &v)) return false;
  // Only the low byte counts, as for a width-1 read; any byte but 0 or 1 in
  // a bool would be undefined to read back.
  *destination = static_cast<uint8_t>(v) != 0;
  return true;
}

inline bool PbDecoder_ReadUInt32(PbBuffer* buffer, uint32_t* destination) {
  uint64_t v = 0;
  if (!zog_pb_detail::ReadVarint64(buffer, &v)) return false;
  *destination = static_cast<uint32_t>(v);
  return true;
}

inline bool PbDecoder_ReadUInt64(PbBuffer* buffer, uint64_t* destination) {
  return zog_pb_detail::ReadVarint64(buffer, destination);
}

inline bool PbDecoder_ReadBytes(PbBuffer* buffer, void* destination, uint32_t capacity,
                                uint32_t* length) {
  uint32_t n = 0;
  if (!zog_pb_detail::ReadLength(buffer, &n)) return false;
  if (n > capacity) return false;
  if (!PbBuffer_ReadRaw(buffer, destination, n)) return false;
  *length = n;
  return true;
}

inline bool PbDecoder_ReadSubMessage(PbBuffer* buffer, PbBuffer* message) {
  uint32_t n = 0;
  if (!zog_pb_detail::ReadLength(buffer, &n)) return false;
  message->data = buffer->data + buffer->position;
  message->size = n;
  message->position = 0;
  buffer->position += n;
  return true;
}

inline bool PbDecoder_ReadTag(PbBuffer* buffer, uint32_t* field_number, uint32_t* wire_type,
                              bool* end) {
  *field_number = 0;
  *wire_type = 0;
  *end = false;
  uint32_t tag = 0;
  if (!PbDecoder_ReadUInt32(buffer, &tag)) {
    *end = zog_pb_detail::Remaining(buffer) == 0;
    return false;
  }
  if (tag == 0) {
    *end = true;
    return false;
  }
  *field_number = tag >> 3;
  *wire_type = tag & 7;
  return true;
}

inline bool PbDecoder_SkipLengthDelimited(PbBuffer* buffer) {
  uint32_t n = 0;
  return zog_pb_detail::ReadLength(buffer, &n) && PbBuffer_ReadRaw(buffer, nullptr, n);
}
