// The reply body of the quality-report service.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class RspBody {
 public:
  // Longest err_msg a reply may carry.
  static constexpr uint32_t kErrMsgMaxBytes = 1024;

  RspBody() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = RspBody();
    return 0;
  }

  ZOC_REPORT_FIELD(uint32_t, result)
  ZOC_REPORT_FIELD(std::string, err_msg)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
  // Reads a message into this one without clearing it first.
  bool Decode(PbBuffer* in);
};

}  // namespace zomirel::report
