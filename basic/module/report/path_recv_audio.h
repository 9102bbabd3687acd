// First audio time points (ms) of one remote user.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/UserInfo.h"

namespace zomirel::report {

class path_recv_audio {
 public:
  path_recv_audio() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = path_recv_audio();
    return 0;
  }

  ZOC_REPORT_MESSAGE(report::UserInfo, user_info)
  ZOC_REPORT_FIELD(uint64_t, start_enter_room)
  ZOC_REPORT_FIELD(uint64_t, recv_first_udt)
  ZOC_REPORT_FIELD(uint64_t, play_first_frame_time)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
