/*
 * Writes the CDN operations as a message list under number 1, or as text with a label but no
 * brackets.
 */
#include "basic/module/report/path_publish_cdn_list.h"

namespace zomirel::report {

bool path_publish_cdn_list::Encode(PbBuffer* out) const {
  return EncodeMessageList(out, 1, path_publish_cdn_info_);
}

std::string path_publish_cdn_list::ToString() const {
  std::string out;
  AppendMessageList(&out, " path_publish_cdn_info:", path_publish_cdn_info_);
  return out;
}

}  // namespace zomirel::report
