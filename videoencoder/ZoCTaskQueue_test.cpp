/*
 * Checks on one thread that the queue runs tasks in posting order and drops them on discard or
 * stop.
 */
#include "videoencoder/ZoCTaskQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace zomirel {
namespace zo_c_task_queue_test {

TEST(ZoCTaskQueueTest, RunsInPostingOrderIncludingWhatTasksPost) {
  ZoCTaskQueue queue;
  std::string trace;
  queue.post([&] {
    trace += "a";
    // Posted during the drain, when b is already queued, so c lands behind it and the trace reads
    // abc.
    queue.post([&] { trace += "c"; });
  });
  queue.post([&] { trace += "b"; });
  EXPECT_EQ(trace, "");  // posting never runs anything
  queue.runPending();
  EXPECT_EQ(trace, "abc");
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ZoCTaskQueueTest, DiscardDropsUnrunAndAStoppedQueueTakesAndRunsNothing) {
  ZoCTaskQueue queue;
  int runs = 0;
  queue.post([&] { ++runs; });
  // A discard empties the queue without stopping it, so the next post is still accepted.
  queue.runPending(true);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(queue.size(), 0u);

  queue.post([&] { ++runs; });
  queue.stop();
  EXPECT_FALSE(queue.post([&] { ++runs; }));
  queue.runPending();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(queue.stopped());
}

}  // namespace zo_c_task_queue_test
}  // namespace zomirel
