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

}  // namespace zomirel::test
