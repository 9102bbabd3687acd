#include "platform/ThreadReaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/ThreadName.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::platform {
namespace thread_reaper_test {

constexpr char kReaperName[] = "qumo.reaper";

// Starts a thread that is handed its own std::thread and runs `body` with
// it, as an owner let go of on its own thread holds the thread it runs on.
void StartSelfOwned(const char* name, std::function<void(std::thread self)> body) {
  std::promise<std::thread> handle;
  std::thread thread([name, body = std::move(body), mine = handle.get_future()]() mutable {
    SetCurrentThreadName(name);
    body(mine.get());
  });
  handle.set_value(std::move(thread));
}

TEST(ThreadReaperTest, JoinAllWaitsForEveryThreadHandedOverAndTheReaperItself) {
  constexpr int kThreads = 4;
  DispatchSemaphore handed_over;
  DispatchSemaphore go;
  // Plain values: only the joins order these writes before the reads below.
  std::vector<int> written(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    StartSelfOwned("reap.test", [&, i](std::thread self) {
      ThreadReaper::Reap(std::move(self));
      handed_over.Signal();
      go.Wait();
      written[i] = i + 1;
    });
  }
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(handed_over.Wait(10000));
  // A reaper thread carries its starter's name until it has named itself.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadsNamed("reap.test") == kThreads; }));
  for (int i = 0; i < kThreads; ++i) go.Signal();
  ThreadReaper::JoinAll();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(test::ThreadsNamed("reap.test"), 0);
  // An idle process keeps no reaper thread.
  EXPECT_EQ(test::ThreadsNamed(kReaperName), 0);
}

TEST(ThreadReaperTest, AHandedOverThreadThatWaitsForAllDoesNotWaitForItself) {
  std::atomic<bool> returned{false};
  StartSelfOwned("reap.self", [&](std::thread self) {
    ThreadReaper::Reap(std::move(self));
    ThreadReaper::JoinAll();
    returned = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }));
  ThreadReaper::JoinAll();
  EXPECT_EQ(test::ThreadsNamed("reap.self"), 0);
}

TEST(ThreadReaperTest, ANonJoinableThreadIsIgnored) {
  ThreadReaper::Reap(std::thread());
  ThreadReaper::JoinAll();
  EXPECT_EQ(test::ThreadsNamed(kReaperName), 0);
}

}  // namespace thread_reaper_test
}  // namespace zomirel::platform
