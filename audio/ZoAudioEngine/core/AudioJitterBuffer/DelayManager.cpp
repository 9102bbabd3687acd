/*
 * Estimates how many packets the buffer should hold from the timing of arrivals. Update turns the
 * time since the previous packet into a count of packet lengths, adds it to a histogram that
 * gradually forgets, and takes the level that leaves only a small tail uncovered. That level is
 * raised for delay peaks, then clamped to the delay and buffer limits before any extra delay is
 * added. Target levels carry eight fractional bits, so 256 is one packet. Limits given in
 * milliseconds act only once the packet length is set.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayManager.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {
constexpr char kDelayManagerTag[] = "AudioEngine:";
constexpr int32_t kQ30One = 1 << 30;
constexpr int32_t kIatFactorLimit = 32748;  // about 0.9994 in Q15
}  // namespace

// The histogram has a bin for each count from 0 to kMaxIat inclusive. Reset uses the detector and
// the timer at once, so neither may be null.
DelayManager::DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kMaxIat + 1, 0),
      tick_timer_(tick_timer),
      peak_detector_(peak_detector) {
  assert(peak_detector_ != nullptr);
  Reset();
}

DelayManager::~DelayManager() = default;

int32_t DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int32_t sample_rate_hz) {
  if (sample_rate_hz <= 0) return -1;
  // The first packet has no predecessor to measure from, so it only primes the clock and the
  // numbers.
  if (!first_packet_received_) {
    packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    return 0;
  }
  int32_t packet_len_ms = packet_len_ms_;
  if (IsNewerTimestamp(timestamp, last_timestamp_) && IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
    // The 16-bit cast keeps the step right across a sequence wrap. Both numbers must be newer to
    // get here, so the step is not zero.
    const auto seq_step = static_cast<uint16_t>(sequence_number - last_seq_no_);
    // Length per sequence number, not per packet: numbers that rise by 10 over 960 samples give 96
    // samples, or 2 ms at 48000 Hz. Out-of-order packets keep the configured length instead.
    const uint32_t samples_per_step = (timestamp - last_timestamp_) / seq_step;
    packet_len_ms = static_cast<int32_t>(static_cast<int64_t>(samples_per_step) * 1000 / sample_rate_hz);
  }
  if (packet_len_ms > 0) {
    int64_t iat = static_cast<int64_t>(packet_iat_stopwatch_->ElapsedMs()) / packet_len_ms;
    if (IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
      // Skipped numbers explain part of the wait. From 100 to 104 after 80 ms with 20 ms packets,
      // 4 - 3 = 1, an arrival on time. A burst could go below zero, hence the clamp.
      iat -= static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
      iat = std::max<int64_t>(iat, 0);
    } else if (!IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
      // A late packet counts as further behind: 103 after 104 adds 104 + 1 - 103 = 2.
      iat += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
    }
    // Longer waits share the last bin, which also keeps the index inside the vector.
    iat = std::min<int64_t>(iat, kMaxIat);
    UpdateHistogram(static_cast<size_t>(iat));
    // CalculateTargetLevel is virtual and the field private, so this assignment is what makes an
    // override's result count.
    target_level_ = CalculateTargetLevel(static_cast<int32_t>(iat));
    LimitTargetLevel();
  }
  // Done even when no length was known, so the next interval starts at this packet.
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  return 0;
}

// Keeps the bins summing to 1.0 in Q30. All bins decay by the Q15 factor, and the share they lose
// goes to the bin just observed.
void DelayManager::UpdateHistogram(size_t iat_packets) {
  int64_t sum = 0;
  for (int32_t& p : iat_vector_) {
    p = static_cast<int32_t>((static_cast<int64_t>(p) * iat_factor_) >> 15);
  }
  // With the factor at 0 this adds the full 1 << 30, so the first measured arrival replaces the
  // starting histogram.
  iat_vector_[iat_packets] += (32768 - iat_factor_) << 15;
  for (int32_t p : iat_vector_) sum += p;
  // Rounding leaves the sum a little off 1.0; close the gap from the low bins
  // upward, each by at most a sixteenth of its value.
  int64_t diff = kQ30One - sum;
  for (size_t i = 0; i < iat_vector_.size() && diff != 0; ++i) {
    // A bin under 16 yields a step of zero and is left alone.
    const int64_t step = std::min<int64_t>(std::llabs(diff), iat_vector_[i] >> 4);
    if (diff > 0) {
      iat_vector_[i] += static_cast<int32_t>(step);
      diff -= step;
    } else {
      iat_vector_[i] -= static_cast<int32_t>(step);
      diff += step;
    }
  }
  // Closes a quarter of the distance each time, 0, 8187, 14327 and so on, so early arrivals weigh
  // heavily and later ones less and less.
  iat_factor_ += (kIatFactorLimit - iat_factor_) >> 2;
}

int32_t DelayManager::limit_probability_q30() const {
  if (limit_probability_ > 0.0 && limit_probability_ < 1.0) {
    return static_cast<int32_t>((1.0 - limit_probability_) * kQ30One);
  }
  return kDefaultLimitProbabilityQ30;
}

// The further a peak stands above the base, the less of it is taken. With base 6, height 11 gives
// 1.0, 12 gives 1.25, and 13, more than twice the base, gives 1.5.
float DelayManager::PeakBlendDivisor(int32_t peak, int32_t base) {
  if (peak <= 2 * base && peak <= base + 8) return peak > base + 5 ? 1.25f : 1.0f;
  return 1.5f;
}

int32_t DelayManager::CalculateTargetLevel(int32_t iat_packets) {
  const int32_t limit = limit_probability_q30();
  int64_t sum = kQ30One - iat_vector_[0];
  int32_t index = 1;
  sum -= iat_vector_[1];
  // Bins are taken off until the uncovered tail fits the limit. From the starting histogram, 0.95
  // coverage stops at 4 and 0.99 at 6. The index bound keeps the read inside the vector.
  while (sum > limit && index < kMaxIat) {
    ++index;
    sum -= iat_vector_[index];
  }
  index = std::max(index, 1);
  base_target_level_ = index;
  int32_t target = index;
  // The detector is fed on every call, so calling this method also advances peak detection.
  if (peak_detector_->Update(iat_packets, index)) {
    const int32_t height = peak_detector_->MaxPeakHeight();
    if (height > index) {
      // Base 4 and height 12 give 4 + 8 / 1.5 = 9.33, rounded down to 9.
      const float divisor = PeakBlendDivisor(height, index);
      target = static_cast<int32_t>(std::floor(static_cast<float>(index) +
                                               static_cast<float>(height - index) / divisor));
    }
  }
  target_level_ = std::max(target, 1) << 8;
  return target_level_;
}

void DelayManager::LimitTargetLevel() {
  // Taken before the clamps, so it reports what arrivals alone require.
  least_required_delay_ms_ = (target_level_ * packet_len_ms_) >> 8;
  int32_t target = target_level_;
  int32_t max_level = 0;
  if (packet_len_ms_ > 0) {
    // The order sets the priority: the maximum overrides the minimum, three quarters of the buffer
    // caps both, and one packet is the final floor. A 200 ms minimum with 20 ms packets is 51200 /
    // 20 = 2560.
    if (minimum_delay_ms_ > 0) target = std::max(target, (minimum_delay_ms_ << 8) / packet_len_ms_);
    if (maximum_delay_ms_ > 0) {
      max_level = (maximum_delay_ms_ << 8) / packet_len_ms_;
      target = std::min(target, max_level);
    }
  }
  const auto buffer_level = static_cast<int32_t>((static_cast<int64_t>(max_packets_in_buffer_) << 8) * 3 / 4);
  target = std::min(target, buffer_level);
  target = std::max(target, 256);
  limited_target_level_ = target;
  target_level_ = target;
  if (extra_delay_ms_ > 0 && packet_len_ms_ > 0) {
    int32_t extra = limited_target_level_ + (extra_delay_ms_ << 8) / packet_len_ms_;
    if (max_level >= 1) extra = std::min(extra, max_level);
    // The extra delay stays within the buffer cap but cannot pull the target below the limited
    // level.
    target_level_ = buffer_level < 1 ? extra : std::max(limited_target_level_, std::min(buffer_level, extra));
  }
}

int32_t DelayManager::SetPacketAudioLength(int32_t length_ms) {
  if (length_ms < 1) return -1;
  if (length_ms == packet_len_ms_) return 0;
  packet_len_ms_ = length_ms;
  peak_detector_->SetPacketAudioLength(length_ms);
  // Time measured under the old length cannot be counted in the new one. An unchanged length
  // returns earlier and keeps the clock running.
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  // The capacity follows the maximum delay: 1024 / 20 = 51 packets.
  if (maximum_delay_ms_ > 0) max_packets_in_buffer_ = static_cast<size_t>(maximum_delay_ms_ / length_ms);
  return 0;
}

void DelayManager::SetLimitProbability(double probability) {
  if (probability > 0.5 && probability < 0.995) {
    limit_probability_ = probability;
    return;
  }
  ZOC_LOGW(" %s set limit probability with invalid %f range[0.5,0.995]", kDelayManagerTag, probability);
}

void DelayManager::Reset() {
  packet_len_ms_ = 0;
  peak_detector_->Reset();
  for (size_t i = 0; i < iat_vector_.size(); ++i) {
    // Each bin is about half the one before. Starting from 16386 makes bin 0 8193, and with 4096
    // down to 1 the sum is exactly 16384, which is 1.0 after the shift.
    iat_vector_[i] = i < 14 ? ((16386 >> (i + 1)) << 16) : 0;
  }
  base_target_level_ = 4;
  limited_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
  iat_factor_ = 0;
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
}

// The mean arrival interval in packets, less the ideal 1.0: a mean of 1.01 gives 10000.
double DelayManager::EstimatedClockDriftPpm() const {
  double sum = 0.0;
  for (size_t i = 0; i < iat_vector_.size(); ++i) sum += static_cast<double>(iat_vector_[i]) * static_cast<double>(i);
  return (sum / static_cast<double>(kQ30One) - 1.0) * 1e6;
}

bool DelayManager::PeakFound() const { return peak_detector_->peak_found(); }

void DelayManager::ResetPacketIatCount() { packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch(); }

void DelayManager::BufferLimits(int32_t* lower_limit, int32_t* higher_limit) const {
  assert(lower_limit != nullptr && higher_limit != nullptr);
  if (lower_limit == nullptr || higher_limit == nullptr) return;
  // The window is 20 ms in packet units. With no length set it is so wide that the upper limit
  // lies far above the target.
  const int32_t window = packet_len_ms_ > 0 ? (20 << 8) / packet_len_ms_ : 32767;
  *lower_limit = target_level_ * 3 / 4;
  *higher_limit = std::max(target_level_, *lower_limit + window);
}

// Refuses a delay above the maximum or above three quarters of the buffer, leaving the old value:
// 60 packets of 20 ms allow up to 900 ms.
bool DelayManager::SetMinimumDelay(int32_t delay_ms) {
  if ((maximum_delay_ms_ >= 1 && delay_ms > maximum_delay_ms_) ||
      (packet_len_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) >
           ((static_cast<int64_t>(packet_len_ms_) * static_cast<int64_t>(max_packets_in_buffer_) * 3) >> 2))) {
    return false;
  }
  minimum_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetMaximumDelay(int32_t delay_ms) {
  // Zero lifts the limit but leaves the packet capacity as it was.
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) return false;
  maximum_delay_ms_ = delay_ms;
  if (packet_len_ms_ > 0) max_packets_in_buffer_ = static_cast<size_t>(delay_ms / packet_len_ms_);
  return true;
}

void DelayManager::SetExpireWindow(int32_t window_ms) {
  // A value out of range is ignored without notice; with a 1024 ms maximum the highest accepted is
  // 819.
  if (window_ms >= 0 && window_ms <= maximum_delay_ms_ * 4 / 5) expire_window_ms_ = window_ms;
}

int32_t DelayManager::GetExpireWindow() const {
  if (!peak_detector_->peak_found()) return expire_window_ms_;
  const int32_t height = peak_detector_->MaxPeakHeight();
  const float divisor = PeakBlendDivisor(height, base_target_level_);
  // The stored window is not changed, so it returns in full once the peak is over.
  const auto reduction = static_cast<int32_t>(
      std::floor(static_cast<float>((height - base_target_level_) * packet_len_ms_) / divisor));
  if (reduction >= 1) return std::max(expire_window_ms_ - reduction, 0);
  return expire_window_ms_;
}

}  // namespace zomirel
