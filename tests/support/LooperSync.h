// Waiting for an I/O looper from a test thread, with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

// Loopers a test starts and stops together: declared after the fake clock
// they may read, so that they stop before it goes.
class StartedLoopers {
 public:
  StartedLoopers() = default;
  ~StartedLoopers() { StopAll(); }
  StartedLoopers(const StartedLoopers&) = delete;
  StartedLoopers& operator=(const StartedLoopers&) = delete;

  // A started looper (a failed start is a test failure).
  std::shared_ptr<IOLooper> Start(const char* name, bool io_mode);
  void StopAll();

 private:
  std::vector<std::shared_ptr<IOLooper>> loopers_;
};

// Holds the looper's thread inside a task until opened (or destroyed), so
// that later tasks pile up. The state is shared with the task, which may
// still be waking up after the gate is gone.
class LooperGate {
 public:
  // Waits up to `limit` for the looper to enter the holding task (0 posts it
  // and returns at once: the gate then closes behind the tasks before it).
  explicit LooperGate(IOLooper& looper, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~LooperGate() { Open(); }
  LooperGate(const LooperGate&) = delete;
  LooperGate& operator=(const LooperGate&) = delete;

  // True once the looper holds in the gate; waits up to `limit` for it.
  bool WaitEntered(std::chrono::milliseconds limit);
  void Open();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zomirel::test
