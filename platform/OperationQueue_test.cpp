/*
 * Tests two properties of a serial queue: cancelling drops only operations that have not started,
 * and waiting from inside the queue returns false without blocking.
 */
#include "platform/OperationQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace zomirel::platform {
namespace operation_queue_test {

constexpr std::chrono::seconds kLimit{10};

TEST(OperationQueueTest, CancelDropsWhatHasNotStartedAndKeepsLaterOperations) {
  auto queue = OperationQueue::CreateSerial("com.qumo.test.operations");
  ASSERT_NE(queue, nullptr);
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::mutex mutex;
  std::vector<int> ran;
  auto record = [&](int i) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(i);
  };
  // Operation 0 occupies the serial queue until the gate opens, so 1 to 5 are still pending when
  // the cancel comes.
  queue->AddOperation([&] {
    started.set_value();
    gate_open.wait();
    record(0);
  });
  for (int i = 1; i <= 5; ++i) queue->AddOperation([&, i] { record(i); });
  // Without this wait the cancel could also drop operation 0, and `ran` would lack its leading 0.
  ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  queue->CancelAllOperations();
  queue->AddOperation([&] { record(6); });
  queue->AddOperation([&] { record(7); });
  gate.set_value();
  ASSERT_TRUE(queue->WaitUntilAllOperationsAreFinished(kLimit));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{0, 6, 7}));
}

TEST(OperationQueueTest, WaitingFromTheQueueItselfAnswersAtOnce) {
  auto queue = OperationQueue::CreateSerial("com.qumo.test.operations");
  std::promise<bool> answer;
  // The wait runs inside an operation that it would itself have to wait for. Waiting out kLimit
  // would also exhaust the equal limit below.
  queue->AddOperation([&] { answer.set_value(queue->WaitUntilAllOperationsAreFinished(kLimit)); });
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(queue->IsCurrent() == false);
  EXPECT_EQ(queue->name(), "com.qumo.test.operations");
}

}  // namespace operation_queue_test
}  // namespace zomirel::platform
