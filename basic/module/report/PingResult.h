// The result of pinging one destination. max_rtt is kept and printed but not
// sent: the service's message has no field for it.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class PingResult {
 public:
  PingResult() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = PingResult();
    return 0;
  }

  ZOC_REPORT_FIELD(std::string, ping_dest)
  ZOC_REPORT_FIELD(uint32_t, avg_rtt)
  ZOC_REPORT_FIELD(uint32_t, max_rtt)
  ZOC_REPORT_FIELD(uint32_t, loss)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
