/*
 * Keeps a short history of unusually late packets, each with its height and the time since the
 * clock last started, and reports whether such peaks recur. Update drives it at each arrival: it
 * classifies the gap, times it with a stopwatch and then judges the history. MaxPeakHeight and
 * MaxPeakPeriod read that same history, and Reset clears it together with the clock.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayPeakDetector.h"

#include <algorithm>

namespace zomirel {

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer) : tick_timer_(tick_timer) { Reset(); }

DelayPeakDetector::~DelayPeakDetector() = default;

void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
}

void DelayPeakDetector::SetFactors(float peak_factor, float keep_factor) {
  if (peak_factor >= 0.2f && peak_factor <= 5.0f) peak_factor_ = peak_factor;
  if (keep_factor >= 0.2f && keep_factor <= 5.0f) keep_factor_ = keep_factor;
}

void DelayPeakDetector::SetPacketAudioLength(int32_t length_ms) {
  if (length_ms >= 1) peak_detection_threshold_ = 78 / length_ms;
}

int32_t DelayPeakDetector::MaxPeakHeight() const {
  int32_t max_height = -1;
  for (const Peak& peak : peak_history_) max_height = std::max(max_height, peak.peak_height_packets);
  return static_cast<int32_t>(static_cast<float>(max_height) * peak_factor_);
}

uint64_t DelayPeakDetector::MaxPeakPeriod() const {
  uint64_t max_period = 0;
  for (const Peak& peak : peak_history_) max_period = std::max(max_period, peak.period_ms);
  return max_period;
}

bool DelayPeakDetector::Update(int32_t inter_arrival_time, int32_t target_level) {
  if (inter_arrival_time > target_level + peak_detection_threshold_ || inter_arrival_time > 2 * target_level) {
    if (!peak_period_stopwatch_) {
      peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    } else if (peak_period_stopwatch_->ElapsedMs() > 0) {
      const uint64_t elapsed = peak_period_stopwatch_->ElapsedMs();
      // Only a period within the limit is recorded. One up to twice as long restarts the clock but
      // keeps the earlier peaks; beyond that everything is dropped, so the next peak merely starts
      // a clock again.
      if (elapsed <= kMaxPeakPeriodMs) {
        peak_history_.push_back(Peak{elapsed, inter_arrival_time});
        while (peak_history_.size() > kMaxNumPeaks) peak_history_.pop_front();
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else if (elapsed <= 2 * kMaxPeakPeriodMs) {
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else {
        Reset();
      }
    }
  }
  // A single peak shows no recurrence, hence two. With a keep factor of 2 and a longest period of
  // 1000 ms, the result stays true until the clock passes 2000 ms.
  peak_found_ = peak_history_.size() >= 2 && peak_period_stopwatch_ &&
                peak_period_stopwatch_->ElapsedMs() <=
                    static_cast<uint64_t>(keep_factor_ * static_cast<float>(MaxPeakPeriod()));
  return peak_found_;
}

}  // namespace zomirel
