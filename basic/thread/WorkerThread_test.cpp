#include "basic/thread/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadReaper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace worker_thread_test {

using namespace std::chrono_literals;

// Generous bound for work another thread was released to do.
constexpr auto kBound = 10s;

// Polls `done` until it holds or kBound passes.
template <typename Pred>
bool WaitFor(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerThread, ThreadStartsWithTheFirstPostAndIsReused) {
  auto worker = WorkerThread::Create();
  EXPECT_FALSE(worker->HasThread());

  auto first = worker->PostTask([] { return std::this_thread::get_id(); });
  EXPECT_TRUE(worker->HasThread());
  auto second = worker->PostTask([](int a, int b) { return std::pair(std::this_thread::get_id(), a + b); }, 2, 3);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  const std::thread::id id = first.get();
  const auto [second_id, sum] = second.get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(second_id, id);
  EXPECT_EQ(sum, 5);
  worker->StopAndJoin();
}

TEST(WorkerThread, TasksFromManyThreadsRunOneAtATimeInOrder) {
  auto worker = WorkerThread::Create();
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 200;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kPosters);  // written only by the worker

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        worker->PostTask([&, p, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[p].push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  worker->StopAndJoin();

  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerPoster));
    for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

TEST(WorkerThread, StopAndDetachRunsWhatIsQueuedThenFreesTheWorker) {
  auto worker = WorkerThread::Create();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  worker->PostTask([released] { released.wait(); });

  std::vector<int> order;  // touched only by the worker until the futures are ready
  std::vector<std::future<void>> queued;
  for (int i = 1; i <= 3; ++i) queued.push_back(worker->PostTask([&order, i] { order.push_back(i); }));

  worker->StopAndDetach();
  std::atomic<bool> late_ran{false};
  auto late = worker->PostTask([&late_ran] { late_ran = true; });
  EXPECT_FALSE(late.valid());

  std::weak_ptr<WorkerThread> watch = worker;
  worker.reset();  // the detached thread keeps it alive
  EXPECT_FALSE(watch.expired());

  release.set_value();
  for (auto& future : queued) ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The thread lets go after its last task; under the address sanitizer any
  // touch of the freed worker after that would fail this test.
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
  EXPECT_FALSE(late_ran);
}

TEST(WorkerThread, StopAndJoinWaitsForQueuedTasks) {
  auto worker = WorkerThread::Create();
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    worker->PostTask([&ran] {
      std::this_thread::yield();
      ++ran;
    });
  }
  worker->StopAndJoin();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(worker->PostTask([] {}).valid());
  worker->StopAndJoin();  // a second stop is harmless
}

TEST(WorkerThread, StopWithoutAThreadRefusesPosts) {
  auto worker = WorkerThread::Create();
  worker->StopAndJoin();
  EXPECT_FALSE(worker->PostTask([] {}).valid());
  EXPECT_FALSE(worker->HasThread());
}

TEST(WorkerThread, TasksPostedByATaskRunAfterThoseAlreadyQueued) {
  auto worker = WorkerThread::Create();
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> inner_done;
  worker->PostTask([&, released] {
    released.wait();
    order.push_back("outer");
    worker->PostTask([&] {
      order.push_back("inner");
      inner_done.set_value();
    });
  });
  worker->PostTask([&] { order.push_back("queued"); });
  release.set_value();
  ASSERT_EQ(inner_done.get_future().wait_for(kBound), std::future_status::ready);
  worker->StopAndJoin();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "queued", "inner"}));
}

TEST(WorkerThread, PostsFromATaskAfterStopAreRefused) {
  auto worker = WorkerThread::Create();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inner_ran{false};
  auto outer = worker->PostTask([&, released] {
    released.wait();
    return worker->PostTask([&] { inner_ran = true; }).valid();
  });
  worker->StopAndDetach();
  release.set_value();
  ASSERT_EQ(outer.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(outer.get());
  EXPECT_FALSE(inner_ran);
}

TEST(WorkerThread, AThrowingTaskReachesItsFutureAndTheLoopGoesOn) {
  auto worker = WorkerThread::Create();
  auto failing = worker->PostTask([]() -> int { throw std::runtime_error("boom"); });
  auto after = worker->PostTask([] { return 7; });
  worker->StopAndJoin();
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(after.get(), 7);
}

TEST(WorkerThread, StopAndJoinFromItsOwnTaskOnlyStops) {
  test::LogCapture log;
  auto worker = WorkerThread::Create();
  WorkerThread* raw = worker.get();
  auto stopped = worker->PostTask([raw] { raw->StopAndJoin(); });
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  EXPECT_NO_THROW(stopped.get());
  EXPECT_FALSE(worker->PostTask([] {}).valid());
  worker->StopAndJoin();
  EXPECT_TRUE(log.Contains("StopAndJoin from its own task"));
}

// Holds every new worker thread before it takes its reference until released.
class HeldThreadStart {
 public:
  HeldThreadStart() {
    std::shared_future<void> may_start = go_.get_future().share();
    WorkerThread::SetThreadStartHookForTesting([may_start] { may_start.wait(); });
  }
  ~HeldThreadStart() {
    Release();
    WorkerThread::SetThreadStartHookForTesting(nullptr);
  }
  void Release() {
    if (!released_) go_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> go_;
  bool released_ = false;
};

TEST(WorkerThread, StopAndDetachBeforeTheThreadStartsStillRunsTheQueue) {
  HeldThreadStart hold;
  auto worker = WorkerThread::Create();
  std::vector<std::future<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(worker->PostTask([i] { return i; }));
  worker->StopAndDetach();
  std::weak_ptr<WorkerThread> watch = worker;
  worker.reset();  // as an owner's destructor does right after the stop

  hold.Release();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(queued[i].wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(queued[i].get(), i);
  }
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

// The owner lets go while the new thread has not yet taken its reference. The
// worker must then join that thread instead of destroying a joinable one,
// which would end the process; the queued task is dropped unrun.
TEST(WorkerThread, OwnerLettingGoBeforeTheThreadStartsIsSafe) {
  // Threads earlier tests handed to the reaper are joined first: the child
  // would otherwise be made with them running.
  platform::ThreadReaper::JoinAll();
  auto result = test::RunInChild([] {
    HeldThreadStart hold;
    auto worker = WorkerThread::Create();
    std::atomic<bool> ran{false};
    auto future = worker->PostTask([&ran] { ran = true; });
    std::weak_ptr<WorkerThread> watch = worker;

    // The destructor waits for the held thread, so it runs on a helper.
    std::thread dropper([&worker] { worker.reset(); });
    const bool dropped_first = WaitFor([&] { return watch.expired(); });
    hold.Release();
    dropper.join();

    if (!dropped_first) return 2;
    if (ran) return 3;
    try {
      future.get();
      return 4;
    } catch (const std::future_error& error) {
      if (error.code() != std::future_errc::broken_promise) return 5;
    }
    return 0;
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
}  // namespace zomirel
