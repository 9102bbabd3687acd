// Sliding-window rate over per-millisecond buckets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace zomirel {

class RateStatistics {
 public:
  // scale turns (count per millisecond) into the unit the caller wants;
  // 8000 turns bytes per ms into bits per second.
  RateStatistics(int64_t max_window_ms, float scale);
  ~RateStatistics();

  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  void Reset();
  void Update(uint64_t count, int64_t now_ms);
  // Adds the per-packet header overhead the packet sender accounts for.
  void UpdateWithOverhead(uint64_t count, int64_t now_ms);
  // 0 while there is no sample or less than half the window has been seen.
  uint32_t Rate(int64_t now_ms);
  // What the window holds now, in the units counted (before the scale).
  uint64_t Count(int64_t now_ms);
  bool SetWindowSize(int64_t window_ms, int64_t now_ms);
  bool IsInitialized();

 private:
  struct Bucket {
    uint64_t sum = 0;
    uint64_t samples = 0;
  };

  void ResetLocked();
  bool IsInitializedLocked() const;
  void EraseOld(int64_t now_ms);

  std::unique_ptr<Bucket[]> buckets_;
  uint64_t accumulated_ = 0;
  uint64_t samples_ = 0;
  int64_t oldest_time_;
  uint32_t oldest_index_ = 0;
  const float scale_;
  const int64_t max_window_ms_;
  int64_t current_window_ms_;
  std::mutex mutex_;
};

}  // namespace zomirel
