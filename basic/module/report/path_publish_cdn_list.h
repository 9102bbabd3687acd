// The CDN publishing operations a request body carries as one nested field.
// It has no title of its own in the text form.
#pragma once

#include <string>
#include <vector>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/path_publish_cdn.h"

namespace zomirel::report {

class path_publish_cdn_list {
 public:
  path_publish_cdn_list() = default;
  int Clear() {
    *this = path_publish_cdn_list();
    return 0;
  }

  ZOC_REPORT_LIST(report::path_publish_cdn, path_publish_cdn_info, add_path_publish_cdn_info)

  std::string ToString() const;
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
