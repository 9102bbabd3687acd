// Turns packet arrival times into a target buffer level: a histogram of
// inter-arrival times, the delay that covers all but a small probability of
// arrivals, raised for repeated delay peaks and held inside the cache range.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayPeakDetector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"

namespace zomirel {

class DelayManager {
 public:
  using IATVector = std::vector<int32_t>;
  static constexpr int32_t kMaxIat = 64;
  // Q30 tail probability of the default 0.95 coverage.
  static constexpr int32_t kDefaultLimitProbabilityQ30 = 53687091;

  // `peak_detector` must be given and outlive this object.
  DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector, const TickTimer* tick_timer);
  virtual ~DelayManager();

  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  virtual const IATVector& iat_vector() const { return iat_vector_; }
  // -1 for a rate <= 0.
  virtual int32_t Update(uint16_t sequence_number, uint32_t timestamp, int32_t sample_rate_hz);
  // Returns the target level in Q8 packets.
  virtual int32_t CalculateTargetLevel(int32_t iat_packets);
  virtual int32_t SetPacketAudioLength(int32_t length_ms);
  // Taken only strictly inside (0.5, 0.995). A double, so that 0.95 and 0.99
  // give their exact Q30 limits.
  virtual void SetLimitProbability(double probability);
  virtual void Reset();
  virtual double EstimatedClockDriftPpm() const;
  virtual bool PeakFound() const;
  virtual void ResetPacketIatCount();
  virtual void BufferLimits(int32_t* lower_limit, int32_t* higher_limit) const;
  virtual int32_t TargetLevel() const { return target_level_; }
  // The target before the extra delay.
  virtual int32_t LimitedTargetLevel() const { return limited_target_level_; }
  virtual void RegisterEmptyPacket() { ++last_seq_no_; }
  virtual bool SetMinimumDelay(int32_t delay_ms);
  int32_t minimum_delay_ms() const { return minimum_delay_ms_; }
  virtual bool SetMaximumDelay(int32_t delay_ms);
  virtual void SetAddedDelay(int32_t delay_ms) { extra_delay_ms_ = delay_ms; }
  virtual int32_t LeastRequiredDelayMs() const { return least_required_delay_ms_; }
  virtual int32_t BaseTargetLevel() const { return base_target_level_; }

  void SetExpireWindow(int32_t window_ms);
  int32_t GetExpireWindow() const;

  size_t max_packets_in_buffer() const { return max_packets_in_buffer_; }
  int32_t limit_probability_q30() const;
  // The divisor that blends a peak of height `peak` into a base target.
  static float PeakBlendDivisor(int32_t peak, int32_t base);

 private:
  void UpdateHistogram(size_t iat_packets);
  void LimitTargetLevel();

  bool first_packet_received_ = false;
  size_t max_packets_in_buffer_;
  IATVector iat_vector_;
  int32_t iat_factor_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> packet_iat_stopwatch_;
  int32_t base_target_level_ = 4;
  int32_t limited_target_level_ = 4;
  int32_t target_level_ = 1024;
  int32_t packet_len_ms_ = 0;
  uint16_t last_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int32_t minimum_delay_ms_ = 0;
  int32_t least_required_delay_ms_ = 1024;
  int32_t maximum_delay_ms_ = 1024;
  int32_t expire_window_ms_ = 300;
  DelayPeakDetector* peak_detector_;
  int32_t extra_delay_ms_ = 0;
  double limit_probability_ = 0.0;
};

}  // namespace zomirel
