// The rules every signaling message codec follows, over the protobuf wire
// functions: integers as varints of their unsigned value, every listed field
// written, sub-messages written in place; on reading, the field number alone
// picks the reader, unlisted fields are skipped by their wire type, and a
// malformed value fails the message without reading past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"

namespace zomirel::sigwire {

// Largest texts the decoders take, per field.
constexpr uint32_t kScratch1024 = 1024;
constexpr uint32_t kScratch1500 = 1500;
constexpr uint32_t kScratch2048 = 2048;

inline bool PutUInt(PbBuffer* out, uint32_t field, uint64_t value) {
  return PbEncoder_WriteUInt64Field(out, field, value);
}
// Signed 32-bit values go out as their unsigned 32-bit pattern (5 bytes when
// negative), as the service reads them.
inline bool PutInt32(PbBuffer* out, uint32_t field, int32_t value) {
  return PbEncoder_WriteUInt64Field(out, field, static_cast<uint32_t>(value));
}
bool PutString(PbBuffer* out, uint32_t field, const std::string& text);

// Tag, one-byte length placeholder, the fields `body` writes, then the real
// length (moving the fields up when it needs more than one byte).
template <typename Body>
bool PutMessage(PbBuffer* out, uint32_t field, Body&& body) {
  uint32_t start = 0;
  return PbEncoder_BeginSubMessage(out, field, &start) && body(out) &&
         PbEncoder_EndSubMessage(out, start);
}

template <typename T>
bool PutRecord(PbBuffer* out, uint32_t field, const T& record) {
  return PutMessage(out, field, [&record](PbBuffer* o) { return T::Encode(record, o); });
}

template <typename T>
bool PutRepeated(PbBuffer* out, uint32_t field, const std::vector<T>& list) {
  for (const T& element : list) {
    if (!PutRecord(out, field, element)) return false;
  }
  return true;
}

// What a message's field reader made of one field.
enum class Step { kRead, kFailed, kUnlisted };

inline Step StepOf(bool ok) { return ok ? Step::kRead : Step::kFailed; }

// By the wire type: 0 varint, 1 eight bytes, 2 length-delimited, 5 four
// bytes; any other type fails.
bool SkipUnlisted(PbBuffer* in, uint32_t wire_type);

// Runs `on_field(field_number, in)` for every field of the message in `in`.
// A zero tag, or a tag cut off by the end of the input, ends the message.
template <typename OnField>
bool ReadFields(PbBuffer* in, OnField&& on_field) {
  while (in->position < in->size) {
    uint32_t field = 0;
    uint32_t wire_type = 0;
    bool end = false;
    if (!PbDecoder_ReadTag(in, &field, &wire_type, &end)) return end;
    switch (on_field(field, in)) {
      case Step::kRead:
        break;
      case Step::kFailed:
        return false;
      case Step::kUnlisted:
        if (!SkipUnlisted(in, wire_type)) return false;
        break;
    }
  }
  return true;
}

inline bool GetU32(PbBuffer* in, uint32_t* value) { return PbDecoder_ReadUInt32(in, value); }
inline bool GetU64(PbBuffer* in, uint64_t* value) { return PbDecoder_ReadUInt64(in, value); }
inline bool GetU8(PbBuffer* in, uint8_t* value) { return PbDecoder_ReadVarint(in, value, 1); }
// The low 32 bits, whether the sender wrote 5 or 10 bytes.
bool GetI32(PbBuffer* in, int32_t* value);

// A length-delimited value of at most `scratch` bytes. Length 0 leaves the
// member as it was.
bool GetString(PbBuffer* in, std::string* text, uint32_t scratch);

// A view over the next length-delimited value; false when it runs past the
// end of `in`.
bool OpenMessage(PbBuffer* in, PbBuffer* nested);
// Steps over a length-delimited value without looking inside.
inline bool SkipMessage(PbBuffer* in) {
  PbBuffer nested;
  return OpenMessage(in, &nested);
}

template <typename T>
bool GetRecord(PbBuffer* in, T* record) {
  PbBuffer nested;
  return OpenMessage(in, &nested) && T::Decode(record, &nested);
}

// Each occurrence is a fresh element, appended only when it decoded whole.
template <typename T>
bool GetRepeated(PbBuffer* in, std::vector<T>* list) {
  T element;
  if (!GetRecord(in, &element)) return false;
  list->push_back(std::move(element));
  return true;
}

}  // namespace zomirel::sigwire
