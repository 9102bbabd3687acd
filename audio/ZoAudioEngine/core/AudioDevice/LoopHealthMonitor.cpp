/*
 * Converts frame sizes to audio time, adds them up and reads the clock each time 2000 ms have
 * gathered.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/LoopHealthMonitor.h"

#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

bool LoopHealthMonitor::OnFrame(const AudioFrame* frame, uint32_t* elapsed_ms) {
  if (frame == nullptr) return false;
  if (frame->channels > 0 && frame->bits > 0 && frame->sample_rate > 0) {
    const int32_t bytes_per_sample_frame = frame->bits * frame->channels / 8;
    // 4-bit mono gives 4 / 8 = 0 here, which must not become a divisor.
    if (bytes_per_sample_frame > 0) {
      const int32_t samples = frame->data_size / bytes_per_sample_frame;
      // For 1920 bytes of 16-bit mono at 48000 Hz this is 1920 / 2 = 960 samples, or 20 ms.
      accumulated_ms += static_cast<float>(samples * 1000.0 / frame->sample_rate);
    }
  }
  *elapsed_ms = 0;
  if (accumulated_ms >= kReportAudioMs) {
    const uint64_t now = zof_gettickcount();
    if (last_report_tick != 0) *elapsed_ms = static_cast<uint32_t>(now - last_report_tick);
    accumulated_ms = 0;
    last_report_tick = now;
  }
  return static_cast<int32_t>(*elapsed_ms) > 0;
}

}  // namespace zomirel::audio
