// First video time points (ms) of one remote user.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/UserInfo.h"

namespace zomirel::report {

class path_recv_video {
 public:
  path_recv_video() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = path_recv_video();
    return 0;
  }

  ZOC_REPORT_MESSAGE(report::UserInfo, user_info)
  ZOC_REPORT_FIELD(uint64_t, recv_first_udt)
  ZOC_REPORT_FIELD(uint64_t, combine_first_frame)
  ZOC_REPORT_FIELD(uint64_t, decode_first_frame)
  ZOC_REPORT_FIELD(uint64_t, render_first_frame)
  ZOC_REPORT_FIELD(uint64_t, start_enter_time)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
