/*
 * Converts a reply to bytes and text and back; Encode and Decode must keep the same numbers, 1 for
 * result and 2 for err_msg.
 */
#include "basic/module/report/RspBody.h"

namespace zomirel::report {

bool RspBody::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, result_) &&
         EncodeField(out, 2, err_msg_);
}

std::string RspBody::ToString() const {
  std::string out = "RspBody:(";
  AppendField(&out, " result:", result_);
  AppendField(&out, " err_msg:", err_msg_);
  out += ")";
  return out;
}

bool RspBody::Decode(PbBuffer* in) {
  return DecodeMessage(in, [this](uint32_t number, PbBuffer* field) {
    switch (number) {
      case 1: return Outcome(ReadField(field, &result_));
      // The byte limit is passed only here; Encode applies none of its own.
      case 2: return Outcome(ReadField(field, &err_msg_, kErrMsgMaxBytes));
      default: return FieldRead::kUnknown;
    }
  });
}

}  // namespace zomirel::report
