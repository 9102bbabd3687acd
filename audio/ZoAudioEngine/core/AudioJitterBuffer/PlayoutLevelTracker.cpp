/*
 * Takes the peak of each decoded frame and derives two separate results from it: a window peak
 * that changes only when a window closes, and a silence flag timed from the last frame at or above
 * the floor.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PlayoutLevelTracker.h"

#include <algorithm>
#include <cstdlib>

namespace zomirel {

void PlayoutLevelTracker::Update(const int16_t* samples, size_t count, uint64_t now_ms) {
  // Magnitudes as unsigned 16-bit values, so -32768 counts as 32768.
  uint16_t peak = 0;
  for (size_t i = 0; i < count; ++i) {
    peak = std::max(peak, static_cast<uint16_t>(std::abs(static_cast<int32_t>(samples[i]))));
  }
  if (!started_) {
    started_ = true;
    last_sound_ms_ = now_ms;
    window_start_ms_ = now_ms;
  }
  running_peak_ = std::max(running_peak_, peak);
  // The closing frame still counts in this window; a gap of exactly 300 ms keeps it open.
  if (now_ms - window_start_ms_ > kWindowMs) {
    window_peak_ = running_peak_;
    running_peak_ = 0;
    window_start_ms_ = now_ms;
  }
  if (peak >= kSilentPeak) {
    silent_ = false;
    last_sound_ms_ = now_ms;
  } else if (now_ms - last_sound_ms_ >= kSilenceAfterMs) {
    silent_ = true;
  }
}

}  // namespace zomirel
