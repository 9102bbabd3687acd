/*
 * Add closes a sample once enough packets span some time and keeps the two highest rates; Rate
 * publishes the second and starts a new window.
 */
#include "qumo/src/Misc/ReceiveRateCounter.h"

#include "basic/utils/zog_time_util.h"

namespace zomirel {

ReceiveRateCounter::ReceiveRateCounter() = default;

void ReceiveRateCounter::Add(uint64_t t, uint16_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (t == 0 || size == 0 || t < sample_start_) return;
  if (sample_start_ == 0) sample_start_ = t;
  ++packets_;
  bytes_ += size;
  // Packets that all share one millisecond keep gathering, which also avoids dividing by zero.
  if (packets_ >= min_packets_ && t != sample_start_) {
    // Whole bytes per millisecond, then times 8000 for bits per second: 1500 bytes in 20 ms give
    // 600000.
    const uint64_t rate = (bytes_ / (t - sample_start_)) * 8000;
    const uint32_t sample = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
    if (sample >= largest_) {
      second_largest_ = largest_;
      largest_ = sample;
    } else if (sample >= second_largest_) {
      second_largest_ = sample;
    }
    ++samples_;
    packets_ = 0;
    bytes_ = 0;
    sample_start_ = t;
  }
}

uint32_t ReceiveRateCounter::Rate() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = zof_gettickcount();
  if (window_start_ == 0) window_start_ = now;
  // Without a second sample the window stays open and the old rate stands.
  if (second_largest_ != 0 && now > window_start_ + kWindowMs) {
    rate_ = second_largest_;
    largest_ = 0;
    second_largest_ = 0;
    samples_ = 0;
    window_start_ = now;
  }
  return rate_;
}

}  // namespace zomirel
