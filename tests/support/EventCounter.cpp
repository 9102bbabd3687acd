/*
 * Keeps the count under one mutex and wakes every waiter on each event.
 */
#include "tests/support/EventCounter.h"

namespace zomirel::test {

void EventCounter::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cv_.notify_all();
}

int64_t EventCounter::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool EventCounter::WaitFor(int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so events reported earlier count too.
  return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
}

}  // namespace zomirel::test
