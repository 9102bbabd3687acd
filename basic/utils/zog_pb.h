// Protobuf wire-format coding by hand, over a fixed buffer that never grows.
// Writers produce wire types 0 (varint) and 2 (length-delimited); readers skip
// types 0, 1, 2 and 5. Integers go out as varints of their 64-bit widening
// (sign-extended for int32, so a negative int32 takes 10 bytes); no zig-zag.
#pragma once

#include <cstdint>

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
bool PbBuffer_WriteRaw(PbBuffer* buffer, const void* bytes, uint32_t count);
uint32_t PbEncodeVarint(uint8_t scratch[kPbMaxVarintBytes], uint64_t value);
bool PbEncoder_WriteVarint(PbBuffer* buffer, uint64_t value);
bool PbEncoder_WriteTag(PbBuffer* buffer, uint32_t field_number, uint32_t wire_type);
bool PbEncoder_WriteUInt64Field(PbBuffer* buffer, uint32_t field_number, uint64_t value);
bool PbEncoder_WriteBytesField(PbBuffer* buffer, uint32_t field_number, const void* bytes,
                               uint32_t length);

// An embedded message in one pass: Begin writes the tag and a one-byte length
// placeholder and gives the position after it; the caller encodes the nested
// fields into the same buffer; End writes the real length, moving the nested
// bytes up when the length needs more than one byte. Nests to any depth.
bool PbEncoder_BeginSubMessage(PbBuffer* buffer, uint32_t field_number, uint32_t* start);
bool PbEncoder_EndSubMessage(PbBuffer* buffer, uint32_t start);

// Readers return false on failure, leaving the position after the bytes
// consumed so far.
bool PbBuffer_ReadRaw(PbBuffer* buffer, void* destination, uint32_t count);
// Width 1, 4 or 8: stores the low 8, 32 or all 64 bits of a varint of at most
// 10 bytes.
bool PbDecoder_ReadVarint(PbBuffer* buffer, void* destination, uint32_t width);
bool PbDecoder_ReadBool(PbBuffer* buffer, bool* destination);
bool PbDecoder_ReadUInt32(PbBuffer* buffer, uint32_t* destination);
bool PbDecoder_ReadUInt64(PbBuffer* buffer, uint64_t* destination);
// Copies a length-delimited field into capacity bytes (not terminated).
bool PbDecoder_ReadBytes(PbBuffer* buffer, void* destination, uint32_t capacity,
                         uint32_t* length);
// The nested cursor is a view over the parent's input; nothing is copied.
bool PbDecoder_ReadSubMessage(PbBuffer* buffer, PbBuffer* message);
// False with *end set at the end of the input (also inside a varint) and on a
// zero tag, which ends a message; false without it for a malformed varint.
bool PbDecoder_ReadTag(PbBuffer* buffer, uint32_t* field_number, uint32_t* wire_type, bool* end);
bool PbDecoder_SkipVarint(PbBuffer* buffer);
bool PbDecoder_SkipLengthDelimited(PbBuffer* buffer);
bool PbDecoder_SkipField(PbBuffer* buffer, uint32_t wire_type);
