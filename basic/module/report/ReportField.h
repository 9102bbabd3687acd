// What every report message is made of: fields with a presence flag, their
// wire encoding, their text form and the decoding loop.
//
// Messages are plain records. An absent field is neither encoded nor printed
// (the text shows "NULL"); integers go out as varints (uint32 widened without
// sign, int32 with it, so a negative int32 takes ten bytes), strings and
// nested messages length-delimited, a list as one field per element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"

namespace zomirel::report {

template <typename T>
struct ReportField {
  bool present = false;
  T value{};

  void Set(const T& v) {
    value = v;
    present = true;
  }
};

// Longest string the decoders take; a longer one fails the decoding.
inline constexpr uint32_t kReportStringScratch = 1500;

// Encoding. Each returns true when the field is absent or was written whole;
// false at the first write that did not fit (what was written stays).
bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<uint32_t>& field);
bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<int32_t>& field);
bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<uint64_t>& field);
bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<std::string>& field);
bool EncodeInt32List(PbBuffer* out, uint32_t number, const std::vector<int32_t>& values);

// In one pass: the message is written behind a one-byte length that is
// widened afterwards when the content needs it.
template <typename Message>
bool EncodeMessage(PbBuffer* out, uint32_t number, const Message& message) {
  uint32_t start = 0;
  return PbEncoder_BeginSubMessage(out, number, &start) && message.Encode(out) &&
         PbEncoder_EndSubMessage(out, start);
}

template <typename Message>
bool EncodeMessageField(PbBuffer* out, uint32_t number, const ReportField<Message>& field) {
  return !field.present || EncodeMessage(out, number, field.value);
}

template <typename Message>
bool EncodeMessageList(PbBuffer* out, uint32_t number, const std::vector<Message>& list) {
  for (const Message& element : list) {
    if (!EncodeMessage(out, number, element)) return false;
  }
  return true;
}

// Text form: the label, then the value or "NULL".
void AppendField(std::string* out, const char* label, const ReportField<uint32_t>& field);
void AppendField(std::string* out, const char* label, const ReportField<int32_t>& field);
void AppendField(std::string* out, const char* label, const ReportField<uint64_t>& field);
void AppendField(std::string* out, const char* label, const ReportField<std::string>& field);

template <typename Message>
void AppendMessageField(std::string* out, const char* label, const ReportField<Message>& field) {
  out->append(label);
  out->append(field.present ? field.value.ToString() : std::string("NULL"));
}

// The label before every element; an empty list prints the label once with
// "NULL".
template <typename Message>
void AppendMessageList(std::string* out, const char* label, const std::vector<Message>& list) {
  if (list.empty()) {
    out->append(label);
    out->append("NULL");
    return;
  }
  for (const Message& element : list) {
    out->append(label);
    out->append(element.ToString());
  }
}

// Decoding.
enum class FieldRead { kRead, kFailed, kUnknown };

// A string of at most `capacity` bytes (not above kReportStringScratch). An
// empty one leaves the field as it was.
bool ReadField(PbBuffer* in, ReportField<std::string>* field,
               uint32_t capacity = kReportStringScratch);
// A longer varint keeps its low 32 bits.
bool ReadField(PbBuffer* in, ReportField<uint32_t>* field);
bool ReadField(PbBuffer* in, ReportField<int32_t>* field);
bool ReadField(PbBuffer* in, ReportField<uint64_t>* field);

inline FieldRead Outcome(bool read) { return read ? FieldRead::kRead : FieldRead::kFailed; }

// Reads tags to the end of the input or a zero tag. `read_known(number, in)`
// reads a field it knows, whatever the tag's wire type, and answers kUnknown
// for the others, which are skipped by their wire type. The message is not
// cleared first.
template <typename ReadKnown>
bool DecodeMessage(PbBuffer* in, ReadKnown read_known) {
  for (;;) {
    if (in->position >= in->size) return true;
    uint32_t number = 0;
    uint32_t wire_type = 0;
    bool end = false;
    if (!PbDecoder_ReadTag(in, &number, &wire_type, &end)) return end;
    switch (read_known(number, in)) {
      case FieldRead::kRead:
        break;
      case FieldRead::kFailed:
        return false;
      case FieldRead::kUnknown:
        if (!PbDecoder_SkipField(in, wire_type)) return false;
        break;
    }
  }
}

}  // namespace zomirel::report

// Accessors of one field, in the style the key-point module calls them:
// set_x stores and marks present, has_x and x read. Messages are named as
// the service names them, so a type and a field may share a name; name the
// type qualified (report::basic_info) where that happens.
#define ZOC_REPORT_FIELD(Type, name)                                   \
 public:                                                               \
  void set_##name(const Type& value) { name##_.Set(value); }           \
  bool has_##name() const { return name##_.present; }                  \
  const Type& name() const { return name##_.value; }                   \
                                                                       \
 private:                                                              \
  ::zomirel::report::ReportField<Type> name##_;                        \
                                                                       \
 public:

// A nested message: set_x copies the whole message with its own flags;
// mutable_x marks the field present and gives the message to fill in place.
#define ZOC_REPORT_MESSAGE(Type, name)                                 \
  ZOC_REPORT_FIELD(Type, name)                                         \
  Type* mutable_##name() {                                             \
    name##_.present = true;                                            \
    return &name##_.value;                                             \
  }

// A list kept in insertion order, without a presence flag.
#define ZOC_REPORT_LIST(Type, name, adder)                             \
 public:                                                               \
  void adder(const Type& value) { name##_.push_back(value); }          \
  const std::vector<Type>& name() const { return name##_; }            \
  std::vector<Type>* mutable_##name() { return &name##_; }             \
                                                                       \
 private:                                                              \
  std::vector<Type> name##_;                                           \
                                                                       \
 public:
