/*
 * Checks what a capture-and-encode module sends while it is paused, and how it handles pictures
 * the application supplies. Time comes from the fixture's manual clock, so a test moves the clock,
 * flushes the global queue and then counts the packets that reached the delegate or the pictures
 * that reached the encoder. Custom capture runs a real thread, so those tests either pause the
 * module, which leaves the queue alone, or wait for a condition with a bound. The last tests hold
 * one processing queue shut with a gate to show that hand-ins still return. The last encoded GOP
 * index is static and carries over between tests, so a test seeds it or compares packets with each
 * other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCPusherUtil.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "platform/DispatchQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_pause_test {

using namespace testkit;

class CaptureAndEncPauseTest : public CaptureAndEncFixture {
 protected:
  // The senders are stopped before the flush, so the empty block waits behind work that is already
  // due and nothing is left to send while the base fixture takes the module down.
  void TearDown() override {
    module_->stopCustomCapture();
    module_->stopBackgroundSend();
    module_->setEnableBlackStreamNal(false);
    Global();
    CaptureAndEncFixture::TearDown();
  }
  // Runs what the timers on the default global queue have come due.
  void Global() { platform::DispatchQueue::GetGlobalQueue(0)->Sync([] {}); }
  // Moving the clock only makes timers due. The flush afterwards lets their blocks finish, so a
  // check right after this call sees their packets.
  void Advance(int64_t ms) {
    clock_.AdvanceMs(ms);
    Global();
  }
  // Returns a copy taken under the delegate's mutex, so a test can go through it while a timer
  // adds more packets.
  std::vector<std::shared_ptr<ZoSNALPacket>> Packets() {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    return delegate_->packets;
  }
  // A background frame of a black 64x32 picture (no camera, a source on).
  void MakeBlackBackground() {
    // The size has to be settled before the capture flag is raised, because a stream without a
    // size builds no background frame. The ASSERT at the end only leaves this helper, not the
    // calling test.
    module_->setEnableCameraCapture(false);
    module_->setVideoSize(ZoSize{64, 32});
    Settle();
    module_->setHasCapture(true);
    Global();
    ASSERT_NE(module_->backgroundNAL(), nullptr);
  }
};

TEST_F(CaptureAndEncPauseTest, PauseFpsIsClampedAndSameValueChangesNothing) {
  struct Case {
    int64_t given, stored;
  } cases[] = {{3, 5}, {20, 10}, {7, 7}, {5, 5}, {10, 10}};
  // The values are held between 5 and 10: 3 is stored as 5 and 20 as 10. The last case leaves 10
  // in the module, and the second half of the test depends on that when it sets 10 again.
  for (const Case& c : cases) {
    module_->setPauseFPS(c.given);
    EXPECT_EQ(module_->pauseFPS(), c.stored) << c.given;
  }
  // The stored raw value equals the new one: the running timer is not
  // restarted (a restart would send a frame at once).
  MakeBlackBackground();
  module_->startBackgroundSend();
  Global();
  // The count already includes the frame sent at the start. The clock does not move after this, so
  // one more packet could only come from a restarted timer.
  const size_t sent = Packets().size();
  module_->setPauseFPS(10);
  Global();
  EXPECT_EQ(Packets().size(), sent);
}

TEST_F(CaptureAndEncPauseTest, BackgroundFramesAtOnceThenAtThePauseRateWithTheirOwnGopIndex) {
  MakeBlackBackground();
  EXPECT_EQ(module_->backgroundNAL()->streamType, 2u);
  module_->startPush();
  // Seeds the shared index just below its wrap. Each frame takes (last mod 255) + 1, so 254 gives
  // 255, 255 gives 1 and 1 gives 2; zero is never produced.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(254);
  module_->setVideoMuted(true);
  Global();
  ASSERT_EQ(Packets().size(), 1u) << "the first background frame at once";
  // At 5 frames a second the period is 200 ms. Stopping at 199 and then adding 1 pins the tick to
  // the exact millisecond.
  Advance(199);
  EXPECT_EQ(Packets().size(), 1u);
  Advance(1);
  EXPECT_EQ(Packets().size(), 2u) << "then every 1/5 s";
  Advance(200);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0]->gopIndex, 255u);
  EXPECT_EQ(packets[1]->gopIndex, 1u) << "(last mod 255) + 1";
  EXPECT_EQ(packets[2]->gopIndex, 2u);
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 2) << "shared with the encoders";
  EXPECT_EQ(packets[2]->pts, packets[2]->dts + 1);

  // A mask pause runs its own clock: the default 300 s does not stop the
  // stream at the first tick, only a pause that long does.
  EXPECT_TRUE(module_->isPushing());
  module_->setVideoMuted(false);
  EXPECT_FALSE(module_->isBackgroundSending());
  module_->setVideoMuted(true);
  // 300,000 ms is the default pause limit; the extra 200 ms is one more period, so a tick falls
  // after the limit has passed.
  Advance(300 * 1000 + 200);
  EXPECT_FALSE(module_->isPushing()) << "a pause longer than pauseTime stops the module";
  EXPECT_FALSE(module_->isBackgroundSending());
  // Published from the ticks, once the time stamps have run past a second.
  EXPECT_EQ(module_->intValueForKey(ZoCCaptureAndEnc::kStatusPauseFps, kMain), 5);
}

TEST_F(CaptureAndEncPauseTest, NoBackgroundFrameForACameraStreamOrWithoutASize) {
  // A camera stream without a pause picture sends nothing while paused.
  module_->setVideoSize(ZoSize{64, 32});
  Settle();
  module_->setHasCapture(true);
  Global();
  EXPECT_EQ(module_->backgroundNAL(), nullptr);
  module_->startPush();
  module_->setVideoMuted(true);
  // One second would hold five periods at the default rate, so an empty list means that nothing is
  // sent, not that it is still too early.
  Advance(1000);
  EXPECT_TRUE(Packets().empty());
  module_->setVideoMuted(false);

  // With a pause picture it has one; the black stream counts as available.
  EXPECT_FALSE(module_->isBlackStreamAvailable());
  module_->setPauseImage(ZoCPusherUtil::createImageWithColor(ZoColor{1, 1, 1, 1}, ZoSize{64, 32}));
  Global();
  EXPECT_NE(module_->backgroundNAL(), nullptr);
  EXPECT_TRUE(module_->isBlackStreamAvailable());

  // A 0x0 stream builds nothing.
  auto fresh = ZoCCaptureAndEnc::initWithStreamType(kMain, engine_);
  // Camera off and capture on are what gave the other module its black frame, so the size is the
  // only thing this one lacks.
  fresh->setEnableCameraCapture(false);
  fresh->setHasCapture(true);
  Global();
  EXPECT_EQ(fresh->backgroundNAL(), nullptr);
}

TEST_F(CaptureAndEncPauseTest, BlackFramesAtOnceThenEvery100MsUntilACameraFrame) {
  module_->setIsAnnexB(true);
  module_->setEnableBlackStreamNal(true);
  // Read without flushing the global queue: the first black frame has to be out before the
  // enabling call returns.
  auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u) << "one at once";
  Advance(99);
  EXPECT_EQ(Packets().size(), 1u);
  Advance(1);
  Advance(100);
  packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    EXPECT_EQ(p->pts, p->dts + 1);
    EXPECT_EQ(p->streamType, 2u);
    EXPECT_EQ(p->nalType, 0);
    EXPECT_EQ(p->gopFrameIndex, 0u);
    EXPECT_EQ(p->nalData.size(), ZoCPusherUtil::kBlackFrameAnnexBSize);
  }
  // Compared with the packet before it and not with a fixed number, because the starting index is
  // whatever earlier encoding left in the static counter.
  EXPECT_EQ(packets[1]->gopIndex, packets[0]->gopIndex % 255 + 1);
  module_->setPauseFPS(10);
  ZoSVFrame cameraFrame;
  // The frame is given no picture; its arrival alone has to end the black stream. The 500 ms that
  // follow would otherwise bring five more packets.
  module_->onCameraCaptureFrame(cameraFrame);
  EXPECT_FALSE(module_->isBlackStreamSending());
  const size_t sent = Packets().size();
  Advance(500);
  EXPECT_EQ(Packets().size(), sent);
}

// ---- application video ----

std::shared_ptr<platform::SampleBuffer> Picture(uint32_t format = platform::kPixelFormat_420YpCbCr8PlanarFullRange) {
  auto image = platform::PixelBuffer::Create(64, 32, format);
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(40, 1000);
  return platform::SampleBuffer::CreateForImageBuffer(image, timing);
}

TEST_F(CaptureAndEncPauseTest, AtMostThreePicturesWaitAndTheOldestStays) {
  module_->setIsPaused(true);  // the thread leaves the queue alone
  ASSERT_EQ(module_->startCustomCapture(), 0);
  EXPECT_EQ(module_->startCustomCapture(), -1) << "already running";
  EXPECT_TRUE(module_->hasCapture());
  module_->sendVideoSampleBuffer(Picture());  // the first goes at once
  std::vector<std::shared_ptr<platform::SampleBuffer>> b;
  for (int i = 0; i < 4; ++i) {
    b.push_back(Picture());
    module_->sendVideoSampleBuffer(b.back());
  }
  // The first picture went straight through and never queued. Then b[0], b[1] and b[2] fill the
  // three places, and b[3] pushes out b[1], the second oldest, which leaves b[0], b[2], b[3].
  EXPECT_EQ(module_->queuedPictures(), (std::vector<std::shared_ptr<platform::SampleBuffer>>{b[0], b[2], b[3]}));
  module_->sendVideoSampleBuffer(nullptr);
  EXPECT_EQ(module_->queuedPictures().size(), 3u) << "an invalid buffer is ignored";
  module_->stopCustomCapture();
  EXPECT_FALSE(module_->isCustomCaptureRunning());
  EXPECT_TRUE(module_->queuedPictures().empty());
  EXPECT_FALSE(module_->hasCapture());
}

TEST_F(CaptureAndEncPauseTest, TheThreadRepeatsTheLastPictureAndANewOneReplacesIt) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  module_->setVideoFPS(30);
  ASSERT_EQ(module_->startCustomCapture(), 0);
  auto first = Picture();
  module_->sendVideoSampleBuffer(first);  // at once
  auto b1 = Picture();
  module_->sendVideoSampleBuffer(b1);
  // Counts by pointer under the encoder's mutex, since the capture thread may be pushing at the
  // same moment.
  auto pushesOf = [&encoder](const std::shared_ptr<platform::SampleBuffer>& s) {
    std::lock_guard<std::mutex> lock(encoder->mutex);
    return std::count(encoder->pushed.begin(), encoder->pushed.end(), s);
  };
  // Bounded waits on what the thread did, not on how long it took.
  ASSERT_TRUE(test::WaitUntil([&] { return pushesOf(b1) >= 3; })) << "the last picture is repeated";
  EXPECT_TRUE(module_->isLastSampleBuffer());
  auto b2 = Picture();
  module_->sendVideoSampleBuffer(b2);
  ASSERT_TRUE(test::WaitUntil([&] { return pushesOf(b2) >= 1; }));
  // The picture being repeated stays in the queue as its only entry. b1 left once b2 was there to
  // take its place.
  EXPECT_EQ(module_->queuedPictures(), (std::vector<std::shared_ptr<platform::SampleBuffer>>{b2}));
  module_->stopCustomCapture();
}

TEST_F(CaptureAndEncPauseTest, SoftwareEncodingTakesYuvOnlyAndNV12BecomesI420) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(module_->startCustomCapture(), 0);
  {
    test::LogCapture log;
    module_->processSampleBuffer(Picture(platform::kPixelFormat_32BGRA));
    EXPECT_TRUE(log.Contains(
        "error sampleBuffer format! only yuv nv12 and i420 is suppored in soft encoder mode!"));
  }
  // Taken after the refused BGRA picture, so the difference counts the NV12 picture alone. No wait
  // follows the next call, so the push has to be done when it returns.
  const size_t before = encoder->pushed.size();
  module_->processSampleBuffer(Picture(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange));
  std::lock_guard<std::mutex> lock(encoder->mutex);
  ASSERT_EQ(encoder->pushed.size(), before + 1);
  EXPECT_EQ(encoder->pushed.back()->GetImageBuffer()->format(),
            static_cast<uint32_t>(platform::kPixelFormat_420YpCbCr8PlanarFullRange));
}

// The crop keeps the largest centred part with the target's aspect. 1280x720 for a square keeps
// 720 columns from x = (1280 - 720) / 2 = 280. 720x1280 for 16:9 keeps 720 * 9 / 16 = 405 rows,
// and y = 437.5 is cut to 437. Angle 1 swaps the target's sides, so the same picture then fits
// whole, while angle 2 does not swap them. 641x480 for 4:3 gives 640 columns, and the offset of
// 0.5 becomes 0.
TEST_F(CaptureAndEncPauseTest, CentreCropToTheStreamAspect) {
  struct Case {
    int64_t w, h;
    ZoSize target;
    int64_t angle;
    ZoRect expected;
  } cases[] = {
      {1280, 720, {640, 640}, 0, {280, 0, 720, 720}},
      {720, 1280, {1280, 720}, 0, {0, 437, 720, 405}},
      {720, 1280, {1280, 720}, 1, {0, 0, 720, 1280}},
      {1280, 720, {1280, 720}, 2, {0, 0, 1280, 720}},
      {641, 480, {640, 480}, 0, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    const ZoRect r = ZoCCaptureAndEnc::CenterCrop(c.w, c.h, c.target, c.angle);
    EXPECT_EQ(r.x, c.expected.x) << c.w << "x" << c.h << " angle " << c.angle;
    EXPECT_EQ(r.y, c.expected.y) << c.w << "x" << c.h << " angle " << c.angle;
    EXPECT_EQ(r.width, c.expected.width) << c.w << "x" << c.h << " angle " << c.angle;
    EXPECT_EQ(r.height, c.expected.height) << c.w << "x" << c.h << " angle " << c.angle;
  }
}

TEST_F(CaptureAndEncPauseTest, AFrameWithoutAStreamSizeIsDroppedWithALine) {
  test::LogCapture log;
  auto sample = Picture();
  ZoSVFrame frame;
  // The frame is given a raw pointer, so `sample` has to outlive the call.
  frame.sampleBuffer = sample.get();
  module_->processVideoFrame(frame);
  EXPECT_TRUE(log.Contains("custom video frame dropped: no video size yet"));
}

// Holds a serial queue at one block until opened (also when a check fails).
class QueueGate {
 public:
  ~QueueGate() { Open(); }
  std::function<void()> Block() {
    // Captures a copy of the shared future and not the gate, so a block still waiting on a queue
    // does not depend on the gate's lifetime.
    return [opened = opened_] { opened.wait(); };
  }
  void Open() {
    // A promise throws when it is set twice. The flag makes a second call harmless, which matters
    // because the destructor calls this again after an explicit open.
    if (!open_) {
      open_ = true;
      promise_.set_value();
    }
  }

 private:
  std::promise<void> promise_;
  // Initialised from `promise_`, so it has to be declared after it.
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool open_ = false;
};

// Runs `work` on a thread of its own; true when it ended within the bound.
bool ReturnsWhileHeld(const std::function<void()>& work, QueueGate& gate) {
  auto done = std::async(std::launch::async, work);
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opened only after the result is recorded, and before the wait: work that did get stuck behind
  // the gate can then end. Without this the wait would hang in exactly the case the test is meant
  // to report.
  gate.Open();
  done.wait();
  return returned;
}

// Reads the index on the video processing queue, where the frame is handled, and returns -1 when
// there is no frame yet.
int64_t PreprocessedFrameIndex(const std::shared_ptr<ZoCVideoPreprocessorEx>& preprocessor) {
  int64_t index = -1;
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([&] {
    if (preprocessor->vFrame()) index = preprocessor->vFrame()->frameIndex;
  });
  return index;
}

class CustomPreprocessHandOffTest : public CaptureAndEncPauseTest {
 protected:
  void SetUp() override {
    CaptureAndEncPauseTest::SetUp();
    module_->setPreprocessInCustomMode(true);
    module_->setVideoSize(ZoSize{64, 32});
    Settle();
  }
  ZoSVFrame FrameOf(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t index) {
    ZoSVFrame frame;
    frame.sampleBuffer = sample.get();
    frame.frameIndex = index;
    frame.timeStamp = 1000 + static_cast<uint64_t>(index);
    return frame;
  }
};

TEST_F(CustomPreprocessHandOffTest, AHandInDoesNotWaitForTheCameraQueueAndOnlyTheNewestFrameWaits) {
  module_->setIsPaused(true);  // the thread leaves the queue alone
  ASSERT_EQ(module_->startCustomCapture(), 0);
  auto preprocessor = module_->videoPreproccessor();
  ASSERT_NE(preprocessor, nullptr);
  std::vector<std::shared_ptr<platform::SampleBuffer>> samples{Picture(), Picture(), Picture()};
  QueueGate gate;
  // With this block at its head the camera queue runs nothing else, so each frame handed in has to
  // wait in the hand-off until the gate opens.
  module_->cameraCapturer()->runZoCAsynchronouslyOnCameraProcessingQueue(gate.Block());
  const bool returned = ReturnsWhileHeld(
      [&] {
        module_->sendVideoFrame(FrameOf(samples[0], 1));  // the first: handed on at once
        // As the thread hands on the head of the queue.
        module_->processVideoFrame(FrameOf(samples[1], 2));
        module_->processVideoFrame(FrameOf(samples[2], 3));
      },
      gate);
  ASSERT_TRUE(returned) << "a hand-in waited for the camera queue";
  Settle();
  // Frame 1 waits, frame 2 replaces it, and frame 3 replaces frame 2: two drops, and index 3 is
  // the one that reaches the pre-processor. Frame 4 later meets a free queue and adds no drop.
  EXPECT_EQ(module_->droppedPreprocessFrames(), 2u) << "frames 1 and 2 were replaced while they waited";
  EXPECT_EQ(PreprocessedFrameIndex(preprocessor), 3);
  // The pre-processor got the newest frame and nothing after it.
  module_->processVideoFrame(FrameOf(samples[0], 4));
  Settle();
  EXPECT_EQ(PreprocessedFrameIndex(preprocessor), 4);
  EXPECT_EQ(module_->droppedPreprocessFrames(), 2u);
}

TEST_F(CustomPreprocessHandOffTest, TheEngineQueueIsNotHeldByAPreprocessInProgress) {
  module_->setVideoFPS(30);
  ASSERT_EQ(module_->startCustomCapture(), 0);
  auto preprocessor = module_->videoPreproccessor();
  ASSERT_NE(preprocessor, nullptr);
  // A pre-process that does not end until the gate opens.
  QueueGate gate;
  ZoCVideoPreprocessorEx::runAsynchronouslyOnVideoProcessingQueue(gate.Block());
  auto first = Picture();
  auto later = Picture();
  const bool returned = ReturnsWhileHeld(
      [&] {
        module_->sendVideoFrame(FrameOf(first, 1));
        module_->sendVideoFrame(FrameOf(later, 2));
        // The thread repeats the queued frame at the stream's rate; once one
        // has been replaced the thread has been through its monitor with the
        // camera queue held by the pre-process.
        ASSERT_TRUE(test::WaitUntil([&] { return module_->droppedPreprocessFrames() >= 1; }));
        // Four more hand-ins while the pre-process is still held. Each has to return, or the bound
        // in ReturnsWhileHeld runs out.
        for (int64_t i = 3; i < 7; ++i) module_->sendVideoFrame(FrameOf(later, i));
      },
      gate);
  EXPECT_TRUE(returned) << "the engine's queue waited for a pre-process";
  module_->stopCustomCapture();
}

}  // namespace zo_c_capture_and_enc_pause_test
}  // namespace zomirel::api
