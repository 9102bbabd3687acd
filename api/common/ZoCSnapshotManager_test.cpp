/*
 * Checks that each snapshot request is answered exactly once, by a frame, by its time-out or by
 * the manager's end. A fake clock makes the one-second time-out fall due on demand, and the
 * answers are gathered in a locked list that the tests empty and inspect. Work runs on serial
 * queues, so a test has to drain the queue concerned, with Settle or an empty Sync, before it
 * reads the answers. Where an answer is due on the calling thread, it is read without draining.
 */
#include "api/common/ZoCSnapshotManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/FakeClock.h"

namespace zomirel::api {
namespace zo_c_snapshot_manager_test {

using Image = ZoCSnapshotManager::Image;

// Makes a uniform grey picture: plane 0 holds the luma, and the chroma plane is filled with 128,
// its neutral value, so blue, green and red all come out near `luma`. Returns null when the buffer
// cannot be made or locked.
std::shared_ptr<platform::SampleBuffer> GreyFrame(int width, int height, uint8_t luma) {
  auto picture = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!picture || picture->Lock(0) != platform::kMediaSuccess) return nullptr;
  for (size_t p = 0; p < picture->PlaneCount(); ++p) {
    for (int y = 0; y < picture->HeightOfPlane(p); ++y) {
      // Rows are stepped by their stride, which may exceed the visible width; any padding is
      // filled too.
      uint8_t* row = picture->BaseAddressOfPlane(p) + y * picture->BytesPerRowOfPlane(p);
      std::fill(row, row + picture->BytesPerRowOfPlane(p), p == 0 ? luma : 128);
    }
  }
  picture->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(picture, platform::SampleTimingInfo{});
}

// What the completion blocks were called with, in order.
struct Answers {
  // Blocks run on queue threads while the test thread reads, so both sides take this lock.
  std::mutex mutex;
  std::vector<std::pair<int, Image>> calls;
  // The block holds a bare pointer to this object, so its request must be answered while the
  // object still exists.
  ZoCSnapshotManager::SnapshotBlock Block(int request) {
    return [this, request](Image image) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(request, std::move(image));
    };
  }
  std::vector<std::pair<int, Image>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Leaves the list empty, so each Take returns only the calls made since the one before.
    return std::exchange(calls, {});
  }
};

class SnapshotManagerTest : public ::testing::Test {
 protected:
  // The queue is serial, so an empty Sync returns once everything posted earlier has run. It needs
  // a live manager that has a queue.
  void Settle() { manager_->queue()->Sync([] {}); }

  // Declared first, so the fake time is in place before the manager exists and outlasts it.
  test::FakeClock clock_;
  std::shared_ptr<ZoCSnapshotManager> manager_ = ZoCSnapshotManager::initWithThreadSafeMode();
  Answers answers_;
};

TEST_F(SnapshotManagerTest, OneFrameAnswersEveryPendingRequestWithTheSameImageAndTheNextCallsNothing) {
  ASSERT_EQ(manager_->queue()->label(), "com.kestrin.snapshotManager");
  manager_->addSnapshotCallback(answers_.Block(1), nullptr);
  manager_->addSnapshotCallback(answers_.Block(2), nullptr);
  Settle();
  manager_->callbackWithSampleBuffer(GreyFrame(32, 16, 200));
  // Finds no request left, either here on the caller or, if the first frame is still queued, when
  // its own work runs.
  manager_->callbackWithSampleBuffer(GreyFrame(32, 16, 50));
  Settle();
  const auto calls = answers_.Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, 1);
  EXPECT_EQ(calls[1].first, 2);
  ASSERT_NE(calls[0].second, nullptr);
  EXPECT_EQ(calls[0].second, calls[1].second) << "one image made for both";
  const Image& image = calls[0].second;
  EXPECT_EQ(image->format(), platform::kPixelFormat_32BGRA);
  EXPECT_EQ(image->width(), 32);
  EXPECT_EQ(image->height(), 16);
  ASSERT_EQ(image->Lock(platform::kPixelBufferLock_ReadOnly), platform::kMediaSuccess);
  // Column 7 of row 5, at four bytes a pixel. The tolerance of 2 leaves room for rounding in the
  // colour conversion.
  const uint8_t* pixel = image->BaseAddressOfPlane(0) + 5 * image->BytesPerRowOfPlane(0) + 7 * 4;
  EXPECT_NEAR(pixel[0], 200, 2) << "grey of the first frame, not the second";
  EXPECT_NEAR(pixel[1], 200, 2);
  EXPECT_NEAR(pixel[2], 200, 2);
  image->Unlock(platform::kPixelBufferLock_ReadOnly);

  // The time-outs of the answered requests find nothing.
  clock_.AdvanceMs(1000);
  Settle();
  EXPECT_TRUE(answers_.Take().empty());
}

TEST_F(SnapshotManagerTest, WithoutAFrameTheRequestGetsNullAfterOneSecondOnTheTimeOutQueue) {
  struct Case {
    bool ownQueue;
  };
  // The first round passes no queue, so the time-out lands on the manager's own; the second names
  // one. The manager is reused, so each round must end with nothing pending.
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.ownQueue);
    auto other = platform::DispatchQueue::CreateSerial("snapshot.timeouts");
    std::atomic<bool> onTimeoutQueue{false};
    manager_->addSnapshotCallback(
        [&, c](Image image) {
          onTimeoutQueue = (c.ownQueue ? manager_->queue() : other)->IsCurrent();
          answers_.Block(7)(std::move(image));
        },
        c.ownQueue ? nullptr : other);
    Settle();
    clock_.AdvanceMs(999);
    // Both queues are drained, since the case decides which of them carries the time-out.
    other->Sync([] {});
    Settle();
    EXPECT_TRUE(answers_.Take().empty()) << "not before a second";
    clock_.AdvanceMs(1);
    other->Sync([] {});
    Settle();
    const auto calls = answers_.Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, nullptr);
    EXPECT_TRUE(onTimeoutQueue);
    // A frame half a second later answers nobody.
    clock_.AdvanceMs(500);
    manager_->callbackWithSampleBuffer(GreyFrame(16, 16, 90));
    Settle();
    EXPECT_TRUE(answers_.Take().empty());
    EXPECT_EQ(manager_->pendingCount(), 0u);
  }
}

TEST_F(SnapshotManagerTest, ATimeOutOnAnotherQueueAndAFrameNeverBothAnswer) {
  auto other = platform::DispatchQueue::CreateSerial("snapshot.timeouts");
  const auto frame = GreyFrame(16, 16, 90);
  // Which side wins is up to the scheduler, hence many rounds. Both remove the block under the
  // same mutex, so the loser finds nothing to call.
  for (int round = 0; round < 200; ++round) {
    manager_->addSnapshotCallback(answers_.Block(round), other);
    Settle();
    clock_.AdvanceMs(1000);
    // The due time-out and the frame run at once on two threads.
    std::thread frames([&] { manager_->callbackWithSampleBuffer(frame); });
    other->Async([] {});
    // Joined before draining, so that the frame's work is already posted when Settle runs.
    frames.join();
    other->Sync([] {});
    Settle();
    const auto calls = answers_.Take();
    ASSERT_EQ(calls.size(), 1u) << "round " << round;
    EXPECT_EQ(calls[0].first, round);
  }
  EXPECT_EQ(manager_->pendingCount(), 0u);
}

TEST_F(SnapshotManagerTest, ARequestMadeWhileTheQueueIsBusyStillTimesOut) {
  auto other = platform::DispatchQueue::CreateSerial("snapshot.timeouts");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Parks the manager's queue, so nothing posted to it can run until the promise is set.
  manager_->queue()->Async([released] { released.wait(); });
  manager_->addSnapshotCallback(answers_.Block(3), other);
  clock_.AdvanceMs(1000);
  other->Sync([] {});
  // Taken before the release, so the answer can only have come by way of the other queue.
  const auto calls = answers_.Take();
  // Settle waits behind the parked work and would never return without this.
  release.set_value();
  Settle();
  ASSERT_EQ(calls.size(), 1u) << "the time-out answers although the manager's queue has not run since";
  EXPECT_EQ(calls[0].second, nullptr);
  EXPECT_EQ(manager_->pendingCount(), 0u);
}

// A manager that goes (its member left) within a request's second answers
// the request then, with null; the time-out that comes later finds nothing.
TEST_F(SnapshotManagerTest, AManagerThatGoesAnswersItsWaitingRequestsOnceWithNull) {
  auto other = platform::DispatchQueue::CreateSerial("snapshot.timeouts");
  manager_->addSnapshotCallback(answers_.Block(1), nullptr);
  manager_->addSnapshotCallback(answers_.Block(2), other);
  Settle();
  clock_.AdvanceMs(400);
  // Drops the last reference, so the destructor answers on this thread and the list can be read at
  // once.
  manager_.reset();
  auto calls = answers_.Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, 1);
  EXPECT_EQ(calls[1].first, 2);
  EXPECT_EQ(calls[0].second, nullptr);
  EXPECT_EQ(calls[1].second, nullptr);
  // 400 + 600 reaches the full second. The time-outs hold only weak references and find no
  // manager.
  clock_.AdvanceMs(600);
  other->Sync([] {});
  EXPECT_TRUE(answers_.Take().empty());
}

TEST_F(SnapshotManagerTest, WithoutRequestsOrWithoutAQueueFramesCostNothingAndWorkRunsOnTheCaller) {
  // No request: the frame is not converted (nothing to answer, nothing kept).
  auto frame = GreyFrame(16, 16, 90);
  // Posted work would hold a copy of the frame, so an unchanged count shows that the call returned
  // before posting.
  const long before = frame.use_count();
  manager_->callbackWithSampleBuffer(frame);
  manager_->callbackWithSampleBuffer(nullptr);
  EXPECT_EQ(frame.use_count(), before);
  Settle();
  EXPECT_TRUE(answers_.Take().empty());

  // A manager without a queue answers on the caller's thread.
  auto plain = ZoCSnapshotManager::init();
  EXPECT_EQ(plain->queue(), nullptr);
  plain->addSnapshotCallback(answers_.Block(3), nullptr);
  EXPECT_EQ(plain->pendingCount(), 1u);
  // Converts and answers before it returns, so no queue needs draining.
  plain->callbackWithSampleBuffer(frame);
  const auto calls = answers_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].second, nullptr);
}

}  // namespace zo_c_snapshot_manager_test
}  // namespace zomirel::api
