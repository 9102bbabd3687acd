// Time points (ms) and results of one room entry.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class path_enter_room {
 public:
  path_enter_room() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = path_enter_room();
    return 0;
  }

  ZOC_REPORT_FIELD(uint64_t, start_time)
  ZOC_REPORT_FIELD(uint64_t, init_audio_start)
  ZOC_REPORT_FIELD(uint64_t, init_audio_end)
  ZOC_REPORT_FIELD(uint64_t, init_camera_start)
  ZOC_REPORT_FIELD(uint64_t, init_camera_end)
  ZOC_REPORT_FIELD(uint64_t, token_cmd_start)
  ZOC_REPORT_FIELD(uint64_t, token_cmd_end)
  ZOC_REPORT_FIELD(uint64_t, acc_ip_cmd_start)
  ZOC_REPORT_FIELD(uint64_t, acc_ip_cmd_end)
  ZOC_REPORT_FIELD(uint64_t, enter_room_cmd_start)
  ZOC_REPORT_FIELD(uint64_t, enter_room_cmd_end)
  ZOC_REPORT_FIELD(uint64_t, send_first_video)
  ZOC_REPORT_FIELD(uint64_t, recv_userlist)
  ZOC_REPORT_FIELD(uint64_t, end_time)
  ZOC_REPORT_FIELD(int32_t, audio_ret)
  ZOC_REPORT_FIELD(int32_t, camera_ret)
  ZOC_REPORT_FIELD(int32_t, token_cmd_ret)
  ZOC_REPORT_FIELD(int32_t, acc_ip_cmd_ret)
  ZOC_REPORT_FIELD(int32_t, enter_room_cmd_ret)
  ZOC_REPORT_FIELD(int32_t, end_ret)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
