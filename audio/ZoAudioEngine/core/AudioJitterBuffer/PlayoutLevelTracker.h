// Follows how loud the decoded audio of one member is, for the stall
// statistics: the peak of each 300 ms window, and silence once nothing
// louder than the noise floor came for two seconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

class PlayoutLevelTracker {
 public:
  static constexpr uint16_t kSilentPeak = 10;
  static constexpr uint16_t kLowLevelPeak = 351;
  static constexpr uint64_t kWindowMs = 300;
  static constexpr uint64_t kSilenceAfterMs = 2000;

  // One decoded frame; `now_ms` is the caller's monotonic clock.
  void Update(const int16_t* samples, size_t count, uint64_t now_ms);
  bool IsSilent() const { return silent_; }
  // The peak of the last completed window was low.
  bool IsLowLevel() const { return window_peak_ < kLowLevelPeak; }
  uint16_t window_peak() const { return window_peak_; }

 private:
  bool silent_ = false;
  bool started_ = false;
  uint64_t last_sound_ms_ = 0;
  uint64_t window_start_ms_ = 0;
  uint16_t running_peak_ = 0;
  uint16_t window_peak_ = 0;
};

}  // namespace zomirel
