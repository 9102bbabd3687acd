// Capture and encoding figures of the local side; "big" is the main video
// stream, "sub" the sub stream.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class local_statistics {
 public:
  local_statistics() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = local_statistics();
    return 0;
  }

  ZOC_REPORT_FIELD(uint32_t, echo_time)
  ZOC_REPORT_FIELD(uint32_t, volume_type)
  ZOC_REPORT_FIELD(uint32_t, audio_capture_db)
  ZOC_REPORT_FIELD(uint32_t, big_avg_capture_fps)
  ZOC_REPORT_FIELD(uint32_t, big_avg_bitrate)
  ZOC_REPORT_FIELD(uint32_t, big_encoder_type)
  ZOC_REPORT_FIELD(uint32_t, big_encoder_res)
  ZOC_REPORT_FIELD(uint32_t, sub_avg_capture_fps)
  ZOC_REPORT_FIELD(uint32_t, sub_avg_bitrate)
  ZOC_REPORT_FIELD(uint32_t, sub_encoder_type)
  ZOC_REPORT_FIELD(uint32_t, sub_encoder_res)
  ZOC_REPORT_FIELD(uint32_t, video_hw_encode_succeed)
  ZOC_REPORT_FIELD(uint32_t, audio_silent_strict)
  ZOC_REPORT_FIELD(uint32_t, audio_avg_capture_energy)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
