// Counts events that other threads report, and lets a test wait for them
// with a time limit instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zomirel::test {

class EventCounter {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10000};

  void Notify();
  int64_t count() const;
  // True once at least `n` events were reported; false when `limit` passed.
  bool WaitFor(int64_t n, std::chrono::milliseconds limit = kDefaultLimit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace zomirel::test
