/*
 * Writes the present fields in number order, nested messages and list elements each behind their
 * own length, and builds the matching text. Encoding stops at the first write that fails; the text
 * covers each field, with NULL for an absent one or an empty list.
 */
#include "basic/module/report/QualityTestResultReqBody.h"

namespace zomirel::report {

bool QualityTestResultReqBody::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, sdk_appid_) && EncodeMessageField(out, 2, user_info_) &&
         EncodeField(out, 3, timestamp_) && EncodeField(out, 4, seq_) &&
         EncodeMessageList(out, 5, ping_result_) && EncodeMessageList(out, 6, trace_result_);
}

std::string QualityTestResultReqBody::ToString() const {
  std::string out = "QualityTestResultReqBody:(";
  AppendField(&out, " sdk_appid:", sdk_appid_);
  AppendMessageField(&out, " user_info:", user_info_);
  AppendField(&out, " timestamp:", timestamp_);
  AppendField(&out, " seq:", seq_);
  AppendMessageList(&out, " ping_result:", ping_result_);
  AppendMessageList(&out, " trace_result:", trace_result_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
