// Runs the main queue's work on the test thread, which stands for the
// application's run loop, until a condition holds. Work that an object hands
// the main queue from its own threads arrives there at any moment, so the
// drain polls (1 ms steps) and fails loudly at its limit.
#pragma once

#include <chrono>
#include <functional>

namespace zomirel::test {

bool DrainMainQueueUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zomirel::test
