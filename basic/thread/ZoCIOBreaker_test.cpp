#include "basic/thread/ZoCIOBreaker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "basic/thread/ZoCIOListener.h"
#include "basic/utils/zog_logger.h"
#include "platform/Kqueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace {

namespace kq = platform::kq;

// Bytes waiting in a pipe, read through a queue of its own so the breaker's
// pipe is left as it is.
intptr_t BytesWaiting(int fd) {
  const int q = kq::kqueue();
  struct kq::kevent ev;
  kq::EV_SET(&ev, static_cast<uintptr_t>(fd), kq::EVFILT_READ, kq::EV_ADD, 0, 0, nullptr);
  struct timespec zero = {0, 0};
  const int n = kq::kevent(q, &ev, 1, &ev, 1, &zero);
  kq::CloseKqueue(q);
  return n == 1 ? ev.data : 0;
}

// Every descriptor of this process that is an end of the same pipe as `fd`.
std::vector<int> EndsOfPipe(int fd) {
  struct stat target;
  EXPECT_EQ(0, fstat(fd, &target));
  std::vector<int> ends;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int other = std::stoi(entry.path().filename().string());
    struct stat st;
    if (fstat(other, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == target.st_ino &&
        st.st_dev == target.st_dev)
      ends.push_back(other);
  }
  return ends;
}

TEST(IOBreakerTest, OpensANonBlockingCloseOnExecPipeAndAsksForReads) {
  ZoCIOBreaker breaker;
  EXPECT_FALSE(breaker.IsPending());
  EXPECT_EQ(kZoIOEventRead, breaker.event_flags());
  EXPECT_TRUE(breaker.listener().expired());
  const auto ends = EndsOfPipe(static_cast<int>(breaker.GetFd()));
  ASSERT_EQ(2u, ends.size());
  for (int fd : ends) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
  }
}

TEST(IOBreakerTest, ManyBreaksBeforeTheLoopWakesLeaveOneByte) {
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
  EXPECT_EQ(1, BytesWaiting(fd));
  EXPECT_TRUE(breaker->IsPending());

  // Returns at once and drains; the next Break writes again.
  EXPECT_EQ(1, listener->Listen(-1));
  EXPECT_FALSE(breaker->IsPending());
  EXPECT_EQ(0, BytesWaiting(fd));
  EXPECT_EQ(0, listener->Listen(0));
  EXPECT_TRUE(breaker->Break());
  EXPECT_EQ(1, BytesWaiting(fd));
  listener->RemoveEventDispatcher(breaker, fd);
}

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

TEST(IOBreakerTest, PipeThatCannotBeOpenedLeavesTheBreakerPending) {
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
