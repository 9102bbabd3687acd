#include "platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ThreadsNamed.h"

namespace zomirel::platform {
namespace dispatch_queue_test {

class DispatchQueueTest : public ::testing::Test {
 protected:
  test::FakeClock clock_;  // before the queue: it outlives it
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::CreateSerial("com.qumo.test.queue");
};

TEST_F(DispatchQueueTest, RunsWorkInOrderOnItsOwnNamedThread) {
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue_->Async([&order, i] { order.push_back(i); });
  std::string name;
  bool current = false;
  queue_->Sync([&] {
    name = CurrentThreadName();
    current = queue_->IsCurrent();
  });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(name, "com.qumo.test.q");  // cut to what the kernel keeps
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue_->IsCurrent());
  EXPECT_EQ(queue_->label(), "com.qumo.test.queue");
}

TEST_F(DispatchQueueTest, SyncFromTheQueueItselfRunsInline) {
  int inner = 0;
  queue_->Sync([&] { queue_->Sync([&] { inner = 1; }); });
  EXPECT_EQ(inner, 1);
}

TEST_F(DispatchQueueTest, DelayedWorkRunsWhenDueAndCanBeCancelled) {
  std::vector<std::string> ran;
  queue_->After(100, [&] { ran.push_back("100"); });
  const uint64_t cancelled = queue_->After(50, [&] { ran.push_back("50"); });
  queue_->After(20, [&] { ran.push_back("20"); });
  EXPECT_TRUE(queue_->Cancel(cancelled));
  EXPECT_FALSE(queue_->Cancel(cancelled));
  queue_->Sync([] {});
  EXPECT_TRUE(ran.empty());
  clock_.AdvanceMs(60);
  queue_->Sync([] {});
  EXPECT_EQ(ran, std::vector<std::string>{"20"});
  clock_.AdvanceMs(40);
  queue_->Sync([] {});
  EXPECT_EQ(ran, (std::vector<std::string>{"20", "100"}));
}

TEST_F(DispatchQueueTest, TimerFiresAtOnceThenEveryIntervalUntilCancelled) {
  auto timer = DispatchTimer::Create(queue_);
  std::atomic<int> fired{0};
  timer->Start(0, 2000, 2000, [&] {
    EXPECT_TRUE(queue_->IsCurrent());
    ++fired;
  });
  queue_->Sync([] {});
  EXPECT_EQ(fired, 1);
  clock_.AdvanceMs(1999);
  queue_->Sync([] {});
  EXPECT_EQ(fired, 1);
  clock_.AdvanceMs(1);
  queue_->Sync([] {});
  EXPECT_EQ(fired, 2);
  timer->Cancel();
  EXPECT_TRUE(timer->IsCancelled());
  clock_.AdvanceMs(10000);
  queue_->Sync([] {});
  EXPECT_EQ(fired, 2);
  timer->Start(0, 0, 0, [&] { ++fired; });  // no interval: nothing
  queue_->Sync([] {});
  EXPECT_EQ(fired, 2);
}

TEST_F(DispatchQueueTest, DroppingTheQueueDropsPendingWork) {
  std::atomic<int> ran{0};
  queue_->After(10, [&] { ++ran; });
  queue_.reset();
  EXPECT_EQ(ran, 0);
}

TEST_F(DispatchQueueTest, TimerKeepsANanosecondPeriod) {
  auto timer = DispatchTimer::Create(queue_);
  std::atomic<int> fired{0};
  timer->StartNanos(66666666, 66666666, 0, [&] { ++fired; });
  EXPECT_EQ(timer->IntervalNanos(), 66666666);
  clock_.SetMonotonicNanos(test::FakeClock::kStartMonotonicMs * 1000000 + 66666665);
  queue_->Sync([] {});
  EXPECT_EQ(fired, 0);
  clock_.SetMonotonicNanos(test::FakeClock::kStartMonotonicMs * 1000000 + 3 * 66666666);
  queue_->Sync([] {});
  EXPECT_EQ(fired, 1);  // the next firing counts from this one
  timer->Cancel();
  EXPECT_EQ(timer->IntervalNanos(), 0);
}

TEST_F(DispatchQueueTest, QueueSpecificValuesAreSeenFromTheQueueOnly) {
  static const int key = 0;
  queue_->SetSpecific(&key, std::make_shared<int>(7));
  std::shared_ptr<void> seen;
  queue_->Sync([&] { seen = DispatchQueue::GetCurrentSpecific(&key); });
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*static_cast<int*>(seen.get()), 7);
  EXPECT_EQ(DispatchQueue::GetCurrentSpecific(&key), nullptr);
  queue_->SetSpecific(&key, nullptr);
  EXPECT_EQ(queue_->GetSpecific(&key), nullptr);
}

TEST_F(DispatchQueueTest, SemaphoreCountsSignalsAndTimesOut) {
  DispatchSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
  queue_->Async([&] { semaphore.Signal(); });
  EXPECT_TRUE(semaphore.Wait(10000));
}

TEST_F(DispatchQueueTest, MainQueueRunsOnlyWhereItIsDrainedAndWakesTheRunLoop) {
  std::atomic<int> wakes{0};
  DispatchQueue::SetMainQueueWaker([&] { ++wakes; });
  auto main_queue = DispatchQueue::MainQueue();
  std::vector<int> ran;
  bool current = false;
  main_queue->Async([&] { ran.push_back(1); current = main_queue->IsCurrent(); });
  queue_->Sync([&] { main_queue->Async([&] { ran.push_back(2); }); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(DispatchQueue::DrainMainQueue(), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(current);
  EXPECT_FALSE(main_queue->IsCurrent());
  DispatchQueue::SetMainQueueWaker(nullptr);
}

TEST_F(DispatchQueueTest, MainQueueTellsARunLoopWhenItsDelayedWorkComesDue) {
  auto main_queue = DispatchQueue::MainQueue();
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), -1);
  bool ran = false;
  main_queue->After(30, [&] { ran = true; });
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), 30'000'000);
  clock_.AdvanceMs(20);
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), 10'000'000);
  EXPECT_EQ(DispatchQueue::DrainMainQueue(), 0);
  clock_.AdvanceMs(15);
  // Overdue counts as due now, never as a negative wait.
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), 0);
  EXPECT_EQ(DispatchQueue::DrainMainQueue(), 1);
  EXPECT_TRUE(ran);
  main_queue->Async([] {});
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), 0);
  EXPECT_EQ(DispatchQueue::DrainMainQueue(), 1);
  EXPECT_EQ(DispatchQueue::MainQueueNextDueNanos(), -1);
}

// The global queues live as long as the process, so they must never see a
// test's clock: it would be gone while their threads still read it.
TEST(DispatchGlobalQueueTest, GlobalQueuesAreSharedPerPriority) {
  auto high = DispatchQueue::GetGlobalQueue(2);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high, DispatchQueue::GetGlobalQueue(9));
  EXPECT_NE(high, DispatchQueue::GetGlobalQueue(0));
  EXPECT_EQ(high->label(), "com.qumo.global.2");
  bool ran = false;
  high->Sync([&] { ran = high->IsCurrent(); });
  EXPECT_TRUE(ran);
}

// The last owner let go of on the queue's own thread, by one of its tasks:
// the work queued behind that task never runs, and the thread is joined.
TEST(DispatchQueueReleaseTest, AQueueLetGoOfByItsOwnTaskRunsNothingMoreAndIsJoined) {
  const std::string label = "com.qumo.reaped";
  auto queue = DispatchQueue::CreateSerial(label);
  ASSERT_NE(queue, nullptr);
  DispatchSemaphore gate;
  DispatchSemaphore released;
  std::atomic<int> ran_after{0};
  std::atomic<bool> current_after_release{false};
  queue->Async([&] { gate.Wait(); });
  queue->Async([self = queue, &released, &current_after_release]() mutable {
    self.reset();
    // The task still runs to its end on the thread it started on.
    current_after_release = CurrentThreadName() == "com.qumo.reaped";
    released.Signal();
  });
  for (int i = 0; i < 3; ++i) queue->Async([&] { ++ran_after; });
  queue->After(0, [&] { ++ran_after; });
  queue.reset();  // the task's copy is the last owner now
  gate.Signal();
  ASSERT_TRUE(released.Wait(10000));
  ThreadReaper::JoinAll();
  EXPECT_EQ(test::ThreadsNamed(label), 0);
  EXPECT_EQ(ran_after, 0);
  EXPECT_TRUE(current_after_release);
}

// What the process's exit meets when a queue thread is still finishing a
// task that lets go of the queue's last owner, before the exit began or while
// it goes on: the exit waits for the thread, and a global queue it asks for
// is still there. Run in a process of its own, since it ends that process; a
// sanitizer's report there changes the exit status.
struct ExitWitness {
  std::atomic<bool> task_finished{false};
  // Made before the first queue, so it goes after the exit has stopped the
  // queue threads: by then the task has ended.
  ~ExitWitness() {
    if (!task_finished) _exit(3);
  }
};

[[noreturn]] void ExitWhileAQueueThreadFinishesItsTask(bool let_go_before_exit) {
  static ExitWitness witness;
  static DispatchSemaphore exiting;
  DispatchSemaphore gate;
  DispatchSemaphore running;
  auto queue = DispatchQueue::CreateSerial("com.qumo.exiting");
  // Registered after the first queue, so it runs before the exit stops the
  // queue threads.
  std::atexit([] { exiting.Signal(); });
  queue->Async([&] { gate.Wait(); });
  queue->Async([self = queue, &running, let_go_before_exit]() mutable {
    if (let_go_before_exit) self.reset();
    running.Signal();
    exiting.Wait();
    self.reset();
    DispatchQueue::GetGlobalQueue(0)->Sync([] {});
    witness.task_finished = true;
  });
  queue.reset();  // the task's copy is the last owner now
  gate.Signal();
  running.Wait();
  std::exit(0);
}

TEST(DispatchQueueExitDeathTest, TheExitWaitsForAQueueThreadLetGoOfOnItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "let go of before the exit" : "let go of during the exit");
    EXPECT_EXIT(ExitWhileAQueueThreadFinishesItsTask(before), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zomirel::platform
