/*
 * Checks which flag changes a dispatcher passes on to its listener, using a pipe end with empty
 * handlers and a listener that records the calls.
 */
#include "basic/thread/ZoCIOEventDispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <tuple>
#include <vector>

#include "basic/thread/ZoCIOListener.h"

namespace zomirel {
namespace zo_cio_event_dispatcher_test {

class PipeEnd : public ZoCIOEventDispatcher {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  void HandleReadEvent() override {}
  void HandleWriteEvent() override {}
  void HandleError(int32_t) override {}
  void HandleEof() override {}
  int64_t GetFd() override { return fd_; }

 private:
  int fd_;
};

// Notes what the dispatcher tells it instead of touching the kqueue.
class NoteTakingListener : public ZoCIOListener {
 public:
  void updateEventFilter(ZoCIOEventDispatcher* d, uint32_t old_flags, uint32_t new_flags) override {
    notes.emplace_back(d, old_flags, new_flags);
  }
  std::vector<std::tuple<ZoCIOEventDispatcher*, uint32_t, uint32_t>> notes;
};

TEST(IOEventDispatcherTest, FlagChangesReachOnlyTheListenerItIsRegisteredWith) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  auto d = std::make_shared<PipeEnd>(fds[0]);
  auto listener = std::make_shared<NoteTakingListener>();
  using Note = std::tuple<ZoCIOEventDispatcher*, uint32_t, uint32_t>;

  // Before registration only the flags change; registration applies them.
  d->AddEventFlag(kZoIOEventRead, true);
  EXPECT_EQ(kZoIOEventRead, d->event_flags());
  listener->AddEventDispatcher(d);
  // Adding installs the filters directly, not through updateEventFilter, so nothing is noted.
  EXPECT_TRUE(listener->notes.empty());
  EXPECT_EQ(listener, d->listener().lock());

  d->AddEventFlag(kZoIOEventWrite, true);
  d->AddEventFlag(kZoIOEventWrite, false);
  d->RemoveEventFlag(kZoIOEventRead, true);
  d->RemoveEventFlag(kZoIOEventWrite, false);
  // Adding write turns 1 into 3 and is noted; adding it again without notify changes nothing.
  // Removing read turns 3 into 2 and is noted; removing write leaves 0 silently.
  EXPECT_EQ((std::vector<Note>{{d.get(), 1, 3}, {d.get(), 3, 2}}), listener->notes);
  EXPECT_EQ(0u, d->event_flags());

  // A listener that is gone is not called.
  listener.reset();
  // The dispatcher holds only a weak reference, so locking it now fails and just the flag changes.
  d->AddEventFlag(kZoIOEventRead, true);
  EXPECT_EQ(kZoIOEventRead, d->event_flags());

  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace zomirel
