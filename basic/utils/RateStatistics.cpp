/*
 * Keeps a sum over a sliding window in a ring of one-millisecond buckets and turns it into a rate.
 * Update, Rate, Count and SetWindowSize run EraseOld under the mutex to move the window's start up
 * to the caller's time, so queries change state too and a later call with an earlier time cannot
 * bring dropped counts back.
 */
#include "basic/utils/RateStatistics.h"

#include <limits>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {
// Bytes of IP and UDP header the packet sender adds to each payload.
constexpr uint64_t kPacketOverheadBytes = 36;
}  // namespace

RateStatistics::RateStatistics(int64_t max_window_ms, float scale)
    : scale_(scale), max_window_ms_(max_window_ms < 1 ? 1 : max_window_ms) {
  if (max_window_ms < 1) {
    // A ring of no buckets would be indexed out of bounds by the first update.
    ZOC_LOGE("RateStatistics: window %lld ms is too small, using 1 ms",
             static_cast<long long>(max_window_ms));
  }
  // Allocated in the body because buckets_ is declared before max_window_ms_, which an initializer
  // for buckets_ would read before it is set.
  buckets_ = std::make_unique<Bucket[]>(static_cast<size_t>(max_window_ms_));
  ResetLocked();
}

RateStatistics::~RateStatistics() = default;

void RateStatistics::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  ResetLocked();
}

void RateStatistics::ResetLocked() {
  accumulated_ = 0;
  samples_ = 0;
  // This value marks a ring without samples; the first Update replaces it with its own time.
  oldest_time_ = -max_window_ms_;
  oldest_index_ = 0;
  current_window_ms_ = max_window_ms_;
  for (int64_t i = 0; i < max_window_ms_; ++i) buckets_[i] = Bucket();
}

bool RateStatistics::IsInitializedLocked() const { return oldest_time_ != -max_window_ms_; }

bool RateStatistics::IsInitialized() {
  std::lock_guard<std::mutex> guard(mutex_);
  return IsInitializedLocked();
}

void RateStatistics::EraseOld(int64_t now_ms) {
  if (!IsInitializedLocked()) return;
  const int64_t limit = now_ms - current_window_ms_;
  if (limit < oldest_time_) return;
  // With a window of 1000 and now 51099 the limit is 50099, so buckets up to that time go and the
  // window starts at 50100. After a long gap the loop stops once no samples are left; the index
  // may stay where it is, since the whole ring is then zero.
  while (samples_ != 0 && oldest_time_ <= limit) {
    Bucket& oldest = buckets_[oldest_index_];
    accumulated_ -= oldest.sum;
    samples_ -= oldest.samples;
    oldest = Bucket();
    if (++oldest_index_ >= static_cast<uint64_t>(max_window_ms_)) oldest_index_ = 0;
    ++oldest_time_;
  }
  oldest_time_ = limit + 1;
}

void RateStatistics::Update(uint64_t count, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (now_ms < oldest_time_) return;
  EraseOld(now_ms);
  if (!IsInitializedLocked()) oldest_time_ = now_ms;
  // EraseOld leaves now_ms less than one window past oldest_time_, so the sum is below twice the
  // ring size and one subtraction is enough to wrap it.
  uint64_t index = oldest_index_ + static_cast<uint64_t>(now_ms - oldest_time_);
  if (index >= static_cast<uint64_t>(max_window_ms_)) index -= static_cast<uint64_t>(max_window_ms_);
  buckets_[index].sum += count;
  buckets_[index].samples += 1;
  accumulated_ += count;
  samples_ += 1;
}

void RateStatistics::UpdateWithOverhead(uint64_t count, int64_t now_ms) {
  Update(count + kPacketOverheadBytes, now_ms);
}

uint32_t RateStatistics::Rate(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  EraseOld(now_ms);
  if (samples_ == 0) return 0;
  // Both end milliseconds count: 1000 units at t, asked at t + 799 with scale 8000, give 8000 /
  // 800 * 1000 = 10000.
  const int64_t active = now_ms - oldest_time_ + 1;
  // A time before the oldest bucket has no span to divide by.
  if (active < current_window_ms_ / 2 || active <= 0) return 0;
  const float rate =
      scale_ / static_cast<float>(active) * static_cast<float>(accumulated_) + 0.5f;
  // Converting a float beyond the 32-bit range is undefined; saturate instead.
  constexpr float kMaxRate = static_cast<float>(std::numeric_limits<uint32_t>::max());
  // The limit rounds up to 2^32 as a float, so whatever compares below it fits. The negated test
  // also catches NaN, which ends as 0.
  if (!(rate < kMaxRate)) return rate > 0.0f ? std::numeric_limits<uint32_t>::max() : 0;
  if (rate < 0.0f) return 0;
  return static_cast<uint32_t>(rate);
}

uint64_t RateStatistics::Count(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  EraseOld(now_ms);
  return accumulated_;
}

bool RateStatistics::SetWindowSize(int64_t window_ms, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (window_ms < 1 || window_ms > max_window_ms_) return false;
  // Set before EraseOld so that the new size decides what is dropped; widening the window later
  // does not restore it.
  current_window_ms_ = window_ms;
  EraseOld(now_ms);
  return true;
}

}  // namespace zomirel
