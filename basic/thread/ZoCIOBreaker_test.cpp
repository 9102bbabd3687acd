/*
 * Exercises the breaker alone and registered with a real listener, where Break makes the
 * descriptor readable, Listen reports it and the read handler drains it. The tests watch two
 * things together, the pending flag and the number of signals waiting in the descriptor, since the
 * breaker relies on them agreeing. Tests that add the breaker to a listener hold both in shared
 * pointers, because the listener keeps only weak references.
 */
#include "basic/thread/ZoCIOBreaker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "basic/thread/ZoCIOListener.h"
#include "basic/utils/zog_logger.h"
#include "platform/WakeFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_cio_breaker_test {


// The constructor sets the read flag without notifying, so the flag is there while no listener is
// known yet.
TEST(IOBreakerTest, OpensANonBlockingCloseOnExecDescriptorAndAsksForReads) {
  ZoCIOBreaker breaker;
  EXPECT_FALSE(breaker.IsPending());
  EXPECT_EQ(kZoIOEventRead, breaker.event_flags());
  EXPECT_TRUE(breaker.listener().expired());
  const int fd = static_cast<int>(breaker.GetFd());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(0, platform::PendingWakeSignals(fd));
}

// Separates noting a wake-up from draining it: Listen runs HandleReadEvent, which only sets a
// mark, and FinishWake does the read.
TEST(IOBreakerTest, DeferredDrainLeavesTheSignalUntilTheWakeIsFinished) {
  auto breaker = std::make_shared<ZoCIOBreaker>();
  auto listener = std::make_shared<ZoCIOListener>();
  breaker->SetDeferredDrain(true);
  listener->AddEventDispatcher(breaker);
  const int fd = static_cast<int>(breaker->GetFd());
  EXPECT_FALSE(breaker->FinishWake());  // nothing noted yet

  ASSERT_TRUE(breaker->Break());
  EXPECT_EQ(1, listener->Listen(-1));
  // Noted, not drained: still pending, so further posts write nothing.
  EXPECT_TRUE(breaker->IsPending());
  EXPECT_EQ(1, platform::PendingWakeSignals(fd));
  EXPECT_TRUE(breaker->Break());
  EXPECT_EQ(1, platform::PendingWakeSignals(fd));

  EXPECT_TRUE(breaker->FinishWake());
  EXPECT_FALSE(breaker->IsPending());
  EXPECT_EQ(0, platform::PendingWakeSignals(fd));
  EXPECT_FALSE(breaker->FinishWake());
  // The filter is level-triggered, so a signal left in the descriptor would make this poll return
  // 1 again.
  EXPECT_EQ(0, listener->Listen(0));
  // The next Break signals again.
  EXPECT_TRUE(breaker->Break());
  EXPECT_EQ(1, platform::PendingWakeSignals(fd));
  listener->RemoveEventDispatcher(breaker, fd);
}

// Of the 8000 calls, the one that first turns the pending flag from false to true writes; the
// others find it set and return true without writing.
TEST(IOBreakerTest, ManyBreaksBeforeTheLoopWakesLeaveOneSignal) {
  auto breaker = std::make_shared<ZoCIOBreaker>();
  auto listener = std::make_shared<ZoCIOListener>();
  listener->AddEventDispatcher(breaker);
  const int fd = static_cast<int>(breaker->GetFd());

  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) refused += breaker->Break() ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, refused.load());
  EXPECT_EQ(1, platform::PendingWakeSignals(fd));
  EXPECT_TRUE(breaker->IsPending());

  // Returns at once and drains; the next Break writes again.
  EXPECT_EQ(1, listener->Listen(-1));
  EXPECT_FALSE(breaker->IsPending());
  EXPECT_EQ(0, platform::PendingWakeSignals(fd));
  EXPECT_EQ(0, listener->Listen(0));
  EXPECT_TRUE(breaker->Break());
  EXPECT_EQ(1, platform::PendingWakeSignals(fd));
  listener->RemoveEventDispatcher(breaker, fd);
}

// Holds in either order: if Break runs before the thread reaches Listen, the descriptor is already
// readable and the wait returns at once. The initial -2 is a value Listen never returns.
TEST(IOBreakerTest, BreakFromAnotherThreadEndsABlockedListen) {
  auto breaker = std::make_shared<ZoCIOBreaker>();
  auto listener = std::make_shared<ZoCIOListener>();
  listener->AddEventDispatcher(breaker);
  std::atomic<int> result{-2};
  std::thread loop([&] { result = listener->Listen(-1); });
  EXPECT_TRUE(breaker->Break());
  loop.join();
  EXPECT_EQ(1, result.load());
  EXPECT_FALSE(breaker->IsPending());
}

// Closing sets the pending flag, so Break returns true before it reaches the descriptor, and
// nothing is logged.
TEST(IOBreakerTest, ClosedBreakerStaysPendingAndBreaksQuietly) {
  test::LogCapture logs;
  ZoCIOBreaker breaker;
  breaker.CloseBreaker();
  EXPECT_EQ(-1, breaker.GetFd());
  EXPECT_TRUE(breaker.IsPending());
  EXPECT_TRUE(breaker.Break());
  EXPECT_EQ(0, logs.CountPrefix(kZoLogError, ""));

  EXPECT_TRUE(breaker.CreateBreaker());
  EXPECT_FALSE(breaker.IsPending());
  EXPECT_GE(breaker.GetFd(), 0);
}

// Runs in a child process because the lowered descriptor limit applies to the whole process. The
// exit code tells which step failed: 10 for the limit itself, 1 for the log, 2 for the state, 3
// for Break.
TEST(IOBreakerTest, DescriptorThatCannotBeOpenedLeavesTheBreakerPending) {
  auto result = test::RunInChild([] {
    // Made once with descriptors to spare, so that the sanitizers' first look
    // at the type does not happen without them.
    { ZoCIOBreaker warm_up; }
    test::LogCapture logs;
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
    ZoCIOBreaker breaker;
    if (!logs.Has(kZoLogError, "create breaker failed|error:24|info:Too many open files")) return 1;
    if (!breaker.IsPending() || breaker.GetFd() != -1) return 2;
    if (!breaker.Break()) return 3;
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

}  // namespace
}  // namespace zomirel
