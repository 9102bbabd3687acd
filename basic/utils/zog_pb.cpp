#include "basic/utils/zog_pb.h"

#include <cstring>

namespace {

// Guarded so that a position past the size never wraps into a large count.
uint32_t Remaining(const PbBuffer* buffer) {
  return buffer->position < buffer->size ? buffer->size - buffer->position : 0;
}

// A length prefix read at its full 64 bits: cut to 32, a length of 2^32 + 3
// would pass for 3 and the rest of the field would be read as new fields.
bool ReadLength(PbBuffer* buffer, uint32_t* length) {
  uint64_t n = 0;
  if (!PbDecoder_ReadVarint(buffer, &n, 8)) return false;
  if (n > Remaining(buffer)) return false;
  *length = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool PbBuffer_WriteRaw(PbBuffer* buffer, const void* bytes, uint32_t count) {
  if (count > Remaining(buffer)) return false;
  if (bytes != nullptr && count > 0) std::memcpy(buffer->data + buffer->position, bytes, count);
  buffer->position += count;
  return true;
}

uint32_t PbEncodeVarint(uint8_t scratch[kPbMaxVarintBytes], uint64_t value) {
  uint32_t n = 0;
  while (value >= 0x80) {
    scratch[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  scratch[n++] = static_cast<uint8_t>(value);
  return n;
}

bool PbEncoder_WriteVarint(PbBuffer* buffer, uint64_t value) {
  uint8_t scratch[kPbMaxVarintBytes];
  uint32_t n = PbEncodeVarint(scratch, value);
  return PbBuffer_WriteRaw(buffer, scratch, n);
}

bool PbEncoder_WriteTag(PbBuffer* buffer, uint32_t field_number, uint32_t wire_type) {
  return PbEncoder_WriteVarint(buffer, (uint64_t{field_number} << 3) | wire_type);
}

bool PbEncoder_WriteUInt64Field(PbBuffer* buffer, uint32_t field_number, uint64_t value) {
  return PbEncoder_WriteTag(buffer, field_number, kPbWireVarint) &&
         PbEncoder_WriteVarint(buffer, value);
}

bool PbEncoder_WriteBytesField(PbBuffer* buffer, uint32_t field_number, const void* bytes,
                               uint32_t length) {
  return PbEncoder_WriteTag(buffer, field_number, kPbWireLengthDelimited) &&
         PbEncoder_WriteVarint(buffer, length) && PbBuffer_WriteRaw(buffer, bytes, length);
}

bool PbEncoder_BeginSubMessage(PbBuffer* buffer, uint32_t field_number, uint32_t* start) {
  if (!PbEncoder_WriteTag(buffer, field_number, kPbWireLengthDelimited) ||
      !PbEncoder_WriteVarint(buffer, 0)) {
    return false;
  }
  *start = buffer->position;
  return true;
}

bool PbEncoder_EndSubMessage(PbBuffer* buffer, uint32_t start) {
  // The placeholder byte sits just before start.
  if (start == 0 || start > buffer->position || buffer->position > buffer->size) return false;
  uint32_t length = buffer->position - start;
  uint8_t scratch[kPbMaxVarintBytes];
  uint32_t n = PbEncodeVarint(scratch, length);
  uint32_t extra = n - 1;
  if (extra > Remaining(buffer)) return false;
  if (extra > 0) {
    std::memmove(buffer->data + start + extra, buffer->data + start, length);
    buffer->position += extra;
  }
  std::memcpy(buffer->data + start - 1, scratch, n);
  return true;
}

bool PbBuffer_ReadRaw(PbBuffer* buffer, void* destination, uint32_t count) {
  if (count > Remaining(buffer)) return false;
  if (destination != nullptr && count > 0) {
    std::memcpy(destination, buffer->data + buffer->position, count);
  }
  buffer->position += count;
  return true;
}

bool PbDecoder_ReadVarint(PbBuffer* buffer, void* destination, uint32_t width) {
  uint64_t value = 0;
  uint32_t shift = 0;
  uint8_t byte = 0;
  do {
    if (shift > 63) return false;
    if (!PbBuffer_ReadRaw(buffer, &byte, 1)) return false;
    value |= uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
  } while (byte & 0x80);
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
      return false;
  }
}

bool PbDecoder_ReadBool(PbBuffer* buffer, bool* destination) {
  uint8_t v = 0;
  if (!PbDecoder_ReadVarint(buffer, &v, 1)) return false;
  // Any byte but 0 or 1 in a bool would be undefined to read back.
  *destination = v != 0;
  return true;
}

bool PbDecoder_ReadUInt32(PbBuffer* buffer, uint32_t* destination) {
  return PbDecoder_ReadVarint(buffer, destination, 4);
}

bool PbDecoder_ReadUInt64(PbBuffer* buffer, uint64_t* destination) {
  return PbDecoder_ReadVarint(buffer, destination, 8);
}

bool PbDecoder_ReadBytes(PbBuffer* buffer, void* destination, uint32_t capacity,
                         uint32_t* length) {
  uint32_t n = 0;
  if (!ReadLength(buffer, &n)) return false;
  if (n > capacity) return false;
  if (!PbBuffer_ReadRaw(buffer, destination, n)) return false;
  *length = n;
  return true;
}

bool PbDecoder_ReadSubMessage(PbBuffer* buffer, PbBuffer* message) {
  uint32_t n = 0;
  if (!ReadLength(buffer, &n)) return false;
  message->data = buffer->data + buffer->position;
  message->size = n;
  message->position = 0;
  buffer->position += n;
  return true;
}

bool PbDecoder_ReadTag(PbBuffer* buffer, uint32_t* field_number, uint32_t* wire_type, bool* end) {
  *field_number = 0;
  *wire_type = 0;
  *end = false;
  uint32_t tag = 0;
  if (!PbDecoder_ReadUInt32(buffer, &tag)) {
    *end = Remaining(buffer) == 0;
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

bool PbDecoder_SkipVarint(PbBuffer* buffer) {
  uint8_t byte = 0;
  do {
    if (!PbBuffer_ReadRaw(buffer, &byte, 1)) return false;
  } while (byte & 0x80);
  return true;
}

bool PbDecoder_SkipLengthDelimited(PbBuffer* buffer) {
  uint32_t n = 0;
  return ReadLength(buffer, &n) && PbBuffer_ReadRaw(buffer, nullptr, n);
}

bool PbDecoder_SkipField(PbBuffer* buffer, uint32_t wire_type) {
  switch (wire_type) {
    case kPbWireVarint:
      return PbDecoder_SkipVarint(buffer);
    case kPbWireFixed64:
      return PbBuffer_ReadRaw(buffer, nullptr, 8);
    case kPbWireLengthDelimited:
      return PbDecoder_SkipLengthDelimited(buffer);
    case kPbWireFixed32:
      return PbBuffer_ReadRaw(buffer, nullptr, 4);
    default:
      return false;  // groups (3, 4) and undefined types
  }
}
