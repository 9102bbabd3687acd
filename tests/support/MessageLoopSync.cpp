#include "tests/support/MessageLoopSync.h"

#include <memory>
#include <utility>

#include "tests/support/EventCounter.h"

namespace zomirel::test {

bool RunOnLoop(MessageLoop& loop, std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared, so that a task that runs after the wait gave up touches nothing gone.
  auto done = std::make_shared<EventCounter>();
  loop.PostTask([done, work = std::move(work)] {
    if (work) work();
    done->Notify();
  });
  return done->WaitFor(1, limit);
}

bool SyncLoop(MessageLoop& loop, std::chrono::milliseconds limit) {
  // The first task's cycle checks the delayed tasks after it; the second task
  // runs in the cycle after that one.
  auto done = std::make_shared<EventCounter>();
  std::weak_ptr<EventCounter> weak_done = done;
  loop.PostTask([&loop, weak_done] {
    loop.PostTask([weak_done] {
      if (auto counter = weak_done.lock()) counter->Notify();
    });
  });
  return done->WaitFor(1, limit);
}

}  // namespace zomirel::test
