/*
 * Converts single fields between their stored form, the wire and text. Encoders report success for
 * an absent field, so callers can chain them with && and stop at the first real failure. The text
 * helpers share one routine that prints NULL for an absent value. Readers decode into a local
 * first and touch the field only after success, so a failed read keeps the old value and presence
 * flag.
 */
#include "basic/module/report/ReportField.h"

#include <limits>

namespace zomirel::report {
namespace {

void AppendValue(std::string* out, const char* label, bool present, const std::string& value) {
  out->append(label);
  out->append(present ? value : std::string("NULL"));
}

}  // namespace

bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<uint32_t>& field) {
  return !field.present || PbEncoder_WriteUInt64Field(out, number, field.value);
}

// Going through int64_t spreads the sign over the upper half, so -1 is written as
// 0xFFFFFFFFFFFFFFFF.
bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<int32_t>& field) {
  return !field.present ||
         PbEncoder_WriteUInt64Field(out, number,
                                    static_cast<uint64_t>(static_cast<int64_t>(field.value)));
}

bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<uint64_t>& field) {
  return !field.present || PbEncoder_WriteUInt64Field(out, number, field.value);
}

bool EncodeField(PbBuffer* out, uint32_t number, const ReportField<std::string>& field) {
  if (!field.present) return true;
  // The writer gets a 32-bit length; the cast below would cut a larger size.
  if (field.value.size() > std::numeric_limits<uint32_t>::max()) return false;
  return PbEncoder_WriteBytesField(out, number, field.value.data(),
                                   static_cast<uint32_t>(field.value.size()));
}

// The list is not packed: each element gets its own tag, and an empty list writes nothing.
bool EncodeInt32List(PbBuffer* out, uint32_t number, const std::vector<int32_t>& values) {
  for (int32_t value : values) {
    if (!PbEncoder_WriteUInt64Field(out, number,
                                    static_cast<uint64_t>(static_cast<int64_t>(value)))) {
      return false;
    }
  }
  return true;
}

void AppendField(std::string* out, const char* label, const ReportField<uint32_t>& field) {
  AppendValue(out, label, field.present, std::to_string(field.value));
}

void AppendField(std::string* out, const char* label, const ReportField<int32_t>& field) {
  AppendValue(out, label, field.present, std::to_string(field.value));
}

void AppendField(std::string* out, const char* label, const ReportField<uint64_t>& field) {
  AppendValue(out, label, field.present, std::to_string(field.value));
}

void AppendField(std::string* out, const char* label, const ReportField<std::string>& field) {
  AppendValue(out, label, field.present, field.value);
}

bool ReadField(PbBuffer* in, ReportField<std::string>* field, uint32_t capacity) {
  char scratch[kReportStringScratch];
  // Keeps the limit passed to the decoder within the scratch array.
  if (capacity > kReportStringScratch) capacity = kReportStringScratch;
  uint32_t length = 0;
  if (!PbDecoder_ReadBytes(in, scratch, capacity, &length)) return false;
  // The explicit length keeps zero bytes inside the string.
  if (length > 0) field->Set(std::string(scratch, length));
  return true;
}

bool ReadField(PbBuffer* in, ReportField<uint32_t>* field) {
  uint32_t value = 0;
  if (!PbDecoder_ReadUInt32(in, &value)) return false;
  field->Set(value);
  return true;
}

bool ReadField(PbBuffer* in, ReportField<int32_t>* field) {
  uint32_t value = 0;
  if (!PbDecoder_ReadUInt32(in, &value)) return false;
  // Keeps the bit pattern: 4294967295 becomes -1, and so does a sign-extended ten-byte -1, whose
  // low 32 bits are the same.
  field->Set(static_cast<int32_t>(value));
  return true;
}

bool ReadField(PbBuffer* in, ReportField<uint64_t>* field) {
  uint64_t value = 0;
  if (!PbDecoder_ReadUInt64(in, &value)) return false;
  field->Set(value);
  return true;
}

}  // namespace zomirel::report
