// One CDN publishing operation.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class path_publish_cdn {
 public:
  path_publish_cdn() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = path_publish_cdn();
    return 0;
  }

  ZOC_REPORT_FIELD(uint32_t, uint32_seq)
  ZOC_REPORT_FIELD(uint32_t, uint32_optype)
  ZOC_REPORT_FIELD(uint64_t, uint64_start_time)
  ZOC_REPORT_FIELD(uint64_t, uint64_end_time)
  ZOC_REPORT_FIELD(int32_t, int32_end_ret)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
