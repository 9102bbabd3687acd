// The route trace towards one destination.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/PingResult.h"

namespace zomirel::report {

class TraceRouterResult {
 public:
  TraceRouterResult() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = TraceRouterResult();
    return 0;
  }

  ZOC_REPORT_FIELD(std::string, trace_dest)
  ZOC_REPORT_MESSAGE(report::PingResult, trace_info)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
