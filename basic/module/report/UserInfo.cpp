/*
 * Converts a user record to bytes and text and back, with numbers 1 to 3 shared by Encode and
 * Decode.
 */
#include "basic/module/report/UserInfo.h"

namespace zomirel::report {

bool UserInfo::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, identifier_) &&
         EncodeField(out, 2, tinyid_) &&
         EncodeField(out, 3, role_);
}

std::string UserInfo::ToString() const {
  std::string out = "UserInfo:(";
  // The first label has no leading space, unlike those after it.
  AppendField(&out, "identifier:", identifier_);
  AppendField(&out, " tinyid:", tinyid_);
  AppendField(&out, " role:", role_);
  out += ")";
  return out;
}

bool UserInfo::Decode(PbBuffer* in) {
  return DecodeMessage(in, [this](uint32_t number, PbBuffer* field) {
    switch (number) {
      case 1: return Outcome(ReadField(field, &identifier_));
      case 2: return Outcome(ReadField(field, &tinyid_));
      case 3: return Outcome(ReadField(field, &role_));
      // An unlisted number gets its own result, distinct from a read's outcome.
      default: return FieldRead::kUnknown;
    }
  });
}

}  // namespace zomirel::report
