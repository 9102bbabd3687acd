// Notices repeated delay peaks in packet arrivals so the target level can
// be raised for them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"

namespace zomirel {

class DelayPeakDetector {
 public:
  struct Peak {
    uint64_t period_ms = 0;
    int32_t peak_height_packets = 0;
  };

  explicit DelayPeakDetector(const TickTimer* tick_timer);
  virtual ~DelayPeakDetector();

  virtual void Reset();
  // Each factor is taken only within [0.2, 5.0].
  virtual void SetFactors(float peak_factor, float keep_factor);
  virtual void SetPacketAudioLength(int32_t length_ms);
  virtual bool peak_found() const { return peak_found_; }
  // The largest height times the peak factor; -1 times it without peaks.
  virtual int32_t MaxPeakHeight() const;
  virtual uint64_t MaxPeakPeriod() const;
  virtual bool Update(int32_t inter_arrival_time, int32_t target_level);

  float peak_factor() const { return peak_factor_; }
  float keep_factor() const { return keep_factor_; }

 private:
  static constexpr size_t kMaxNumPeaks = 8;
  static constexpr uint64_t kMaxPeakPeriodMs = 10000;

  std::list<Peak> peak_history_;
  bool peak_found_ = false;
  int32_t peak_detection_threshold_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
  float peak_factor_ = 1.0f;
  float keep_factor_ = 2.0f;
};

}  // namespace zomirel
