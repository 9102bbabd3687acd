#include "platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/ThreadName.h"
#include "tests/support/FakeClock.h"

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

}  // namespace
}  // namespace zomirel::platform
