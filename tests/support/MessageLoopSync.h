// Waiting for a message loop from a test thread, with a time limit.
#pragma once

#include <chrono>
#include <functional>

#include "basic/thread/MessageLoop.h"

namespace zomirel::test {

// Posts `work` to the loop and waits until it has run; false when it did not
// run within `limit` (the loop quit, or is stuck).
bool RunOnLoop(MessageLoop& loop, std::function<void()> work,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Returns once every task posted before the call has run and the loop has
// looked for due delayed tasks with a clock reading made after the call (one
// cycle runs at most one due delayed task).
bool SyncLoop(MessageLoop& loop, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zomirel::test
