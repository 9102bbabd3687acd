// Measures an audio I/O loop: after every 2000 ms of audio it tells how many
// milliseconds of wall time that audio took (about 2000 when the loop keeps
// pace). Used only by the one I/O thread that owns it.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class LoopHealthMonitor {
 public:
  static constexpr float kReportAudioMs = 2000.0f;

  virtual ~LoopHealthMonitor() = default;

  // Adds the frame's duration. `elapsed_ms` becomes 0, or, when 2000 ms of
  // audio have gathered since the last report (and there was one), the wall
  // milliseconds between the two reports; true only then. The first 2000 ms
  // after a start only set the reference. A null frame answers false and
  // leaves `elapsed_ms` alone.
  bool OnFrame(const AudioFrame* frame, uint32_t* elapsed_ms);

  uint64_t last_report_tick = 0;  // ms of zof_gettickcount, 0 before the first
  float accumulated_ms = 0;
};

}  // namespace zomirel::audio
