/*
 * Compares the kept ids with the kernel's own answers on the first thread, on a second thread and
 * in child processes. The parent asks for its ids before each fork, so a value wrongly carried
 * into the child would show. Children report through their exit code, 0 for success.
 */
#include "platform/ThreadIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ChildProcess.h"

namespace zomirel::platform {
namespace thread_identity_test {

TEST(ThreadIdentityTest, MainThreadIsTheOneWhoseIdIsTheProcessId) {
  // gtest runs tests on the process's first thread.
  EXPECT_EQ(getpid(), CurrentProcessId());
  EXPECT_EQ(CurrentProcessId(), CurrentThreadId());
  EXPECT_TRUE(IsMainThread());

  int64_t other = 0;
  // Starts as the wrong answer, so the check fails unless the thread really stored its result.
  bool other_is_main = true;
  std::thread t([&] {
    other = CurrentThreadId();
    other_is_main = IsMainThread();
  });
  t.join();
  EXPECT_NE(other, CurrentThreadId());
  EXPECT_FALSE(other_is_main);
}

TEST(ThreadIdentityTest, AForkedChildSeesItsOwnProcessId) {
  const int64_t parent = CurrentProcessId();
  auto result = test::RunInChild([parent] {
    // A forked child has one thread, whose id equals the new process id, so it counts as main.
    return CurrentProcessId() == getpid() && CurrentProcessId() != parent && IsMainThread() ? 0 : 1;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

TEST(ThreadIdentityTest, KeptIdsFollowTheCallingThreadAndAFork) {
  // Ids are kept once asked, per thread; a forked child's thread gets its own.
  const int64_t parent_tid = CurrentThreadId();
  int64_t other = 0;
  int64_t other_kernel = 0;
  std::thread t([&] {
    other = CurrentThreadId();
    other_kernel = gettid();
    EXPECT_EQ(other, CurrentThreadId());
  });
  t.join();
  EXPECT_EQ(other, other_kernel);
  // The other thread's id is kept apart and must not have replaced this one.
  EXPECT_EQ(parent_tid, static_cast<int64_t>(gettid()));
  auto result = test::RunInChild([parent_tid] {
    return CurrentThreadId() == static_cast<int64_t>(gettid()) && CurrentThreadId() != parent_tid
               ? 0
               : 1;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
  // The fork made only the child's ids stale; the parent still answers as before.
  EXPECT_EQ(parent_tid, CurrentThreadId());
}

}  // namespace
}  // namespace zomirel::platform
