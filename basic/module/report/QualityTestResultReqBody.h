// The result of a network quality test: what the speed test's ping tool
// measured towards each destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/module/report/PingResult.h"
#include "basic/module/report/ReportField.h"
#include "basic/module/report/TraceRouterResult.h"
#include "basic/module/report/UserInfo.h"

namespace zomirel::report {

class QualityTestResultReqBody {
 public:
  QualityTestResultReqBody() = default;
  int Clear() {
    *this = QualityTestResultReqBody();
    return 0;
  }

  ZOC_REPORT_FIELD(uint32_t, sdk_appid)
  ZOC_REPORT_MESSAGE(report::UserInfo, user_info)
  ZOC_REPORT_FIELD(uint64_t, timestamp)
  ZOC_REPORT_FIELD(uint32_t, seq)
  ZOC_REPORT_LIST(report::PingResult, ping_result, add_ping_result)
  ZOC_REPORT_LIST(report::TraceRouterResult, trace_result, add_trace_result)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
