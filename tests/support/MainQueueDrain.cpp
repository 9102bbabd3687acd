/*
 * Each pass drains first, then checks `done`, and only then the deadline, so even a limit of zero
 * gives the condition one chance.
 */
#include "tests/support/MainQueueDrain.h"

#include <thread>

#include "platform/DispatchQueue.h"

namespace zomirel::test {

bool DrainMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    platform::DispatchQueue::DrainMainQueue();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zomirel::test
