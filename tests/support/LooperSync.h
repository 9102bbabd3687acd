// Waiting for an I/O looper from a test thread, with a time limit.
#pragma once

#include <chrono>
#include <functional>

#include "basic/thread/ZoCIOLooper.h"

namespace zomirel::test {

// Posts `work` to the looper and waits until it has run; false when it did
// not run within `limit` (the looper stopped, or is stuck).
bool RunOnLooper(IOLooper& looper, std::function<void()> work,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Returns once every task posted before the call has run and the looper has
// taken a period step with a clock reading made after the call (one step runs
// at most one due period task).
bool SyncLooper(IOLooper& looper, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zomirel::test
