#include "tests/support/LooperSync.h"

#include <memory>

#include "tests/support/EventCounter.h"

namespace zomirel::test {

bool RunOnLooper(IOLooper& looper, std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared: the task may outlive a wait that gave up.
  auto done = std::make_shared<EventCounter>();
  looper.PostTask(ZOC_FROM_HERE, [done, work = std::move(work)] {
    if (work) work();
    done->Notify();
  });
  return done->WaitFor(1, limit);
}

bool SyncLooper(IOLooper& looper, std::chrono::milliseconds limit) {
  // The cycle that runs the second task read the clock after the first one
  // had run, and took its period step before the task step.
  return RunOnLooper(looper, nullptr, limit) && RunOnLooper(looper, nullptr, limit);
}

LooperGate::LooperGate(IOLooper& looper, std::chrono::milliseconds limit) {
  looper.PostTask(ZOC_FROM_HERE, [state = state_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->entered = true;
    state->cv.notify_all();
    // Bounded, so a test that forgets to open never hangs the looper.
    state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->open; });
  });
  WaitEntered(limit);
}

bool LooperGate::WaitEntered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [this] { return state_->entered; });
}

void LooperGate::Open() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open = true;
  state_->cv.notify_all();
}

}  // namespace zomirel::test
