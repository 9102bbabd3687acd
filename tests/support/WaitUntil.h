// A bounded wait on a condition another thread makes true: polls every
// millisecond and gives up after `limit`, so a test fails loudly instead of
// hanging. For threads that run on real time; fake-clock rigs settle their
// loopers instead (QuietWait.h).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace zomirel::test {

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `work` on a thread of its own and answers whether it returned within
// `limit`. When it had not, `unblock` lets go of what it waits on; the thread
// is joined either way.
inline bool ReturnsWithin(const std::function<void()>& work, const std::function<void()>& unblock,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread thread([&] {
    work();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  return in_time;
}

}  // namespace zomirel::test
