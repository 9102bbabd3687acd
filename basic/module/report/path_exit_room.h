// Time points (ms) and results of leaving a room.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class path_exit_room {
 public:
  path_exit_room() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = path_exit_room();
    return 0;
  }

  ZOC_REPORT_FIELD(uint64_t, start_time)
  ZOC_REPORT_FIELD(uint64_t, exit_room_cmd_start)
  ZOC_REPORT_FIELD(uint64_t, exit_room_cmd_end)
  ZOC_REPORT_FIELD(uint64_t, uninit_audio_start)
  ZOC_REPORT_FIELD(uint64_t, uninit_audio_end)
  ZOC_REPORT_FIELD(uint64_t, uninit_video_start)
  ZOC_REPORT_FIELD(uint64_t, uninit_video_end)
  ZOC_REPORT_FIELD(uint64_t, end_time)
  ZOC_REPORT_FIELD(int32_t, uninit_audio_ret)
  ZOC_REPORT_FIELD(int32_t, uninit_video_ret)
  ZOC_REPORT_FIELD(int32_t, exit_room_cmd_ret)
  ZOC_REPORT_FIELD(int32_t, end_ret)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
