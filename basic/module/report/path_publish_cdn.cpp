/*
 * Writes one CDN publishing operation as five numbered fields or as text.
 */
#include "basic/module/report/path_publish_cdn.h"

namespace zomirel::report {

bool path_publish_cdn::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, uint32_seq_) &&
         EncodeField(out, 2, uint32_optype_) &&
         EncodeField(out, 3, uint64_start_time_) &&
         EncodeField(out, 4, uint64_end_time_) &&
         EncodeField(out, 5, int32_end_ret_);
}

std::string path_publish_cdn::ToString() const {
  std::string out = "path_publish_cdn:(";
  // The type prefixes belong to the field names and so appear in the text as well; they match the
  // declared types, such as int32_t for int32_end_ret.
  AppendField(&out, " uint32_seq:", uint32_seq_);
  AppendField(&out, " uint32_optype:", uint32_optype_);
  AppendField(&out, " uint64_start_time:", uint64_start_time_);
  AppendField(&out, " uint64_end_time:", uint64_end_time_);
  AppendField(&out, " int32_end_ret:", int32_end_ret_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
