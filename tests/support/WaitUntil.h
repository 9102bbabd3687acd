// A bounded wait on a condition another thread makes true: polls every
// millisecond and gives up after `limit`, so a test fails loudly instead of
// hanging. For threads that run on real time; fake-clock rigs settle their
// loopers instead (QuietWait.h).
#pragma once

#include <chrono>
#include <functional>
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

}  // namespace zomirel::test
