#include "platform/ThreadIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ChildProcess.h"

namespace zomirel::platform {
namespace {

TEST(ThreadIdentityTest, MainThreadIsTheOneWhoseIdIsTheProcessId) {
  // gtest runs tests on the process's first thread.
  EXPECT_EQ(getpid(), CurrentProcessId());
  EXPECT_EQ(CurrentProcessId(), CurrentThreadId());
  EXPECT_TRUE(IsMainThread());

  int64_t other = 0;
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
    return CurrentProcessId() == getpid() && CurrentProcessId() != parent && IsMainThread() ? 0 : 1;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

}  // namespace
}  // namespace zomirel::platform
