#include "capturer/capturer/src/ZoCCameraCapturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/capture/VirtualCamera.h"
#include "tests/support/EventCounter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace zomirel {
namespace zo_c_camera_capturer_test {

using platform::capture::VirtualCamera;

constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;

struct SeenFrame {
  ZoSVFrame frame;
  uint32_t counter = 0;
  bool counter_read = false;
  uint64_t raw_timestamp = 0;
  bool raw_front = false;
};

class RecordingDelegate : public ZoICameraCapturerDelegate {
 public:
  void onCameraCaptureFrame(const ZoSVFrame& frame) override {
    SeenFrame seen;
    seen.frame = frame;
    if (frame.sampleBuffer && frame.sampleBuffer->GetImageBuffer()) {
      seen.counter_read = VirtualCamera::ReadCounter(*frame.sampleBuffer->GetImageBuffer(), &seen.counter);
    }
    seen.frame.sampleBuffer = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(seen);
  }
  void onCameraCaptureFrame(platform::SampleBuffer* /*buffer*/, bool front, uint64_t timestamp) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!frames_.empty()) {
        frames_.back().raw_timestamp = timestamp;
        frames_.back().raw_front = front;
      }
    }
    counter_.Notify();
  }
  std::vector<SeenFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  test::EventCounter& counter() { return counter_; }

 private:
  mutable std::mutex mutex_;
  std::vector<SeenFrame> frames_;
  test::EventCounter counter_;
};

class CameraCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirel::monitor::ResetForTesting();
    camera_ = VirtualCamera::Create("test-camera-a", "Test Virtual Camera A");
    capturer_ = ZoCCameraCapturer::Create();
    capturer_->setID("camera-capturer-test");
    capturer_->setStreamType(2);
    capturer_->setDelegate(delegate_);
    capturer_->setNotifyDelegate(events_);
    capturer_->setSelectedCamera(camera_);
    capturer_->setFrameRate(kFps);
    capturer_->setVideoSize(ZoSize{640, 360});
  }
  void TearDown() override { capturer_.reset(); }

  // Moves the clock one frame at a time and waits until each frame arrived.
  void RunFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      const int64_t want = delegate_->counter().count() + 1;
      clock_.AdvanceMs(kFrameMs);
      camera_->Settle();
      ASSERT_TRUE(delegate_->counter().WaitFor(want)) << "frame " << i << " did not arrive";
    }
  }
  // The frame the capturer delivers right after a start or a reopening.
  void WaitFirst(int64_t total) { ASSERT_TRUE(delegate_->counter().WaitFor(total)); }
  double Rate() { return capturer_->doubleValueForKey(kZoCaptureFrameRateStatusKey, 2); }
  ZoSVFrame FrameFor(int width, int height) {
    std::shared_ptr<platform::PixelBuffer> image =
        platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    std::shared_ptr<platform::SampleBuffer> buffer =
        platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
    ZoSVFrame frame;
    capturer_->runZoCSynchronouslyOnCameraProcessingQueue([&] { frame = capturer_->genVFrame(buffer.get()); });
    return frame;
  }

  test::FakeClock clock_;
  std::shared_ptr<VirtualCamera> camera_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<capturer_test::RecordingEvents> events_ = std::make_shared<capturer_test::RecordingEvents>();
  std::shared_ptr<ZoCCameraCapturer> capturer_;
};

TEST_F(CameraCapturerTest, StartOpensThenCountsFramesAndAnnouncesTheFirstOncePerStart) {
  test::LogCapture log;
  const std::string at = "VideoCapture[" + test::PointerText(capturer_.get()) + "]: ";
  capturer_->start();
  WaitFirst(1);
  EXPECT_TRUE(capturer_->isRunning());
  RunFrames(2);
  // The open event goes out before the session runs, the first-frame event
  // with the first frame.
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003, 1007}));
  EXPECT_EQ(events_->messages(),
            (std::vector<std::string>{"Open camera successfully", "First video frame has been captured"}));
  EXPECT_TRUE(events_->has_times());
  EXPECT_TRUE(log.Contains(at + "start camera"));
  EXPECT_TRUE(log.Contains(at + "start front camera successfully"));
  EXPECT_TRUE(log.Contains(at + "capture first frame"));

  std::vector<SeenFrame> frames = delegate_->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame.frameIndex, static_cast<int64_t>(i));
    ASSERT_TRUE(frames[i].counter_read);
    EXPECT_EQ(frames[i].counter, i);
    // Times from the buffer clock: the fake clock's reading when the frame was made.
    EXPECT_EQ(frames[i].frame.timeStamp, static_cast<uint64_t>(test::FakeClock::kStartMonotonicMs + kFrameMs * i));
    EXPECT_EQ(frames[i].raw_timestamp, frames[i].frame.timeStamp);
    EXPECT_TRUE(frames[i].raw_front);
    EXPECT_EQ(frames[i].frame.encodeSize.width, 640);
  }

  // A new size reopens the stream without a second first-frame event.
  EXPECT_TRUE(capturer_->setResolution(5));
  WaitFirst(4);
  RunFrames(1);
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003, 1007}));
  frames = delegate_->frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.back().frame.frameIndex, 2);  // counting went on from 1 after the change

  // Stop and start again: one more open and one more first frame.
  capturer_->stop();
  EXPECT_FALSE(capturer_->isRunning());
  EXPECT_EQ(camera_->OpenStreams(), 0);
  capturer_->start();
  WaitFirst(6);
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003, 1007, 1003, 1007}));
  EXPECT_EQ(delegate_->frames().back().frame.frameIndex, 0);
}

TEST_F(CameraCapturerTest, CropKeepsTheEncodeAspectCentredOnEvenSides) {
  struct Case {
    int width, height;
    double vw, vh;
    ZoRect crop;
  };
  const Case cases[] = {
      {1280, 720, 640, 360, {0, 0, 1280, 720}},
      {1280, 720, 368, 640, {433, 0, 414, 720}},
      {1920, 1080, 1936, 1088, {0, 0, 1920, 1080}},
      {640, 480, 640, 360, {0, 60, 640, 360}},
      // A zero encode size takes the whole picture rather than dividing by it.
      {1280, 720, 0, 0, {0, 0, 1280, 720}},
      {1280, 720, 640, 0, {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    capturer_->setVideoSize(ZoSize{c.vw, c.vh});
    const ZoSVFrame frame = FrameFor(c.width, c.height);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " for " + std::to_string(c.vw) + "x" +
                 std::to_string(c.vh));
    EXPECT_EQ(frame.cropRect.x, c.crop.x);
    EXPECT_EQ(frame.cropRect.y, c.crop.y);
    EXPECT_EQ(frame.cropRect.width, c.crop.width);
    EXPECT_EQ(frame.cropRect.height, c.crop.height);
  }
}

TEST_F(CameraCapturerTest, AnglesFollowHomeOrientationCameraAndOutputRotation) {
  struct Case {
    int64_t home;
    bool front;
    int32_t output_rotation;
    int gsensor;  // -1 never set, 0 off, 1 on
    int64_t gravity, angle;
  };
  const Case cases[] = {
      {2, true, 1, 0, 3, 0},  {2, true, -1, 0, 3, 3},  // -1 never turns
      {2, true, 1, 1, 3, 3},                           // the gravity sensor takes over from the output rotation
      {2, true, 1, -1, 3, 0},                          // neither switch set yet still applies it
      {0, true, 0, 0, 1, 1},  {0, false, 0, 0, 3, 3}, {1, true, 2, 0, 0, 2},
      {2, false, 3, 0, 1, 0}, {3, false, 0, 0, 2, 2}, {9, true, 0, 0, 3, 3},
  };
  for (const Case& c : cases) {
    std::shared_ptr<ZoCCameraCapturer> capturer = ZoCCameraCapturer::Create();
    capturer->setHomeOrientation(c.home);
    capturer->setOutputRotation(c.output_rotation);
    if (c.gsensor >= 0) capturer->setEnableGSensor(c.gsensor == 1);
    if (!c.front) capturer->setFront(false);
    ZoSVFrame frame;
    capturer->runZoCSynchronouslyOnCameraProcessingQueue([&] { frame = capturer->genVFrame(nullptr); });
    SCOPED_TRACE("home " + std::to_string(c.home) + (c.front ? " front" : " back") + " output " +
                 std::to_string(c.output_rotation) + " gsensor " + std::to_string(c.gsensor));
    EXPECT_EQ(capturer->front(), c.front);
    EXPECT_EQ(frame.gravityAngel, c.gravity);
    EXPECT_EQ(frame.angle, c.angle);
  }
}

TEST_F(CameraCapturerTest, RenderMirrorFollowsTheModeOverTheEncodeMirror) {
  struct Case {
    bool mirror;
    int64_t mode;
    bool render_mirror;
  };
  // The front camera is in use throughout.
  const Case cases[] = {{false, 0, true}, {true, 0, false},  {false, 1, true},
                        {true, 1, false}, {false, 2, false}, {true, 2, true}};
  for (const Case& c : cases) {
    capturer_->setMirror(c.mirror);
    capturer_->setRenderMirrorMode(c.mode);
    capturer_->setRotation(3);
    const ZoSVFrame frame = FrameFor(64, 64);
    EXPECT_EQ(frame.renderMirror, c.render_mirror) << "mirror " << c.mirror << " mode " << c.mode;
    EXPECT_EQ(frame.mirror, c.mirror);
    EXPECT_EQ(frame.renderRotation, 3);
  }
}

TEST_F(CameraCapturerTest, FrameRateIsPublishedPerSecondAndZeroedWhenTheCameraGoes) {
  capturer_->start();
  WaitFirst(1);
  // The first window opens at the start and holds the frame made then.
  RunFrames(kFps);
  EXPECT_DOUBLE_EQ(Rate(), kFps + 1);
  RunFrames(kFps - 1);
  EXPECT_DOUBLE_EQ(Rate(), kFps + 1);  // the second window is not closed yet
  RunFrames(1);
  EXPECT_DOUBLE_EQ(Rate(), kFps);
  camera_->Unplug();
  EXPECT_DOUBLE_EQ(Rate(), 0);
  // Unplugged, the camera gives nothing more, and the session stays as it was.
  clock_.AdvanceMs(kFrameMs * 5);
  camera_->Settle();
  EXPECT_EQ(delegate_->counter().count(), 2 * kFps + 1);
  EXPECT_TRUE(capturer_->isRunning());
}

TEST_F(CameraCapturerTest, UnknownResolutionCodeAnswersNoAndIsRecorded) {
  EXPECT_FALSE(capturer_->setResolution(8));
  EXPECT_EQ(capturer_->resolution(), 8);
  EXPECT_FALSE(capturer_->setResolution(-1));
  EXPECT_TRUE(capturer_->setResolution(4));
  EXPECT_EQ(capturer_->resolution(), 4);
}

TEST_F(CameraCapturerTest, DeniedCameraReportsDenialAndNeverRuns) {
  camera_->SetDenied(true);
  capturer_->start();
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{-1314}));
  EXPECT_EQ(events_->messages(), (std::vector<std::string>{"Failed to open camera, Permission denied"}));
  EXPECT_FALSE(capturer_->isRunning());
  EXPECT_EQ(camera_->OpenStreams(), 0);
}

TEST_F(CameraCapturerTest, SwitchingCamerasWhileRunning) {
  capturer_->start();
  WaitFirst(1);
  RunFrames(1);
  capturer_->setStatusValue(12.5, kZoCaptureFrameRateStatusKey, 2);

  // The camera in use: nothing at all, not even the rate reset.
  capturer_->setSelectedCamera(camera_);
  EXPECT_DOUBLE_EQ(Rate(), 12.5);
  EXPECT_EQ(camera_->OpenStreams(), 1);

  // A camera that cannot be added: the previous one is put back.
  std::shared_ptr<VirtualCamera> gone = VirtualCamera::Create("test-camera-gone", "Unplugged");
  gone->Unplug();
  // Counted before the switch: the reopened stream's first frame may come
  // before the call returns.
  const int64_t before = delegate_->counter().count();
  capturer_->setSelectedCamera(gone);
  EXPECT_EQ(events_->codes().back(), -1315);
  EXPECT_EQ(events_->messages().back(), "Failed to open camera, Param invalid");
  EXPECT_EQ(capturer_->inputCamera(), camera_);
  EXPECT_DOUBLE_EQ(Rate(), 0);
  WaitFirst(before + 1);  // reopened on the old camera
  RunFrames(1);
  EXPECT_EQ(camera_->OpenStreams(), 1);

  // A camera that works: its frames follow, from its own counter.
  std::shared_ptr<VirtualCamera> other = VirtualCamera::Create("test-camera-b", "Test Virtual Camera B");
  const int64_t now = delegate_->counter().count();
  capturer_->setSelectedCamera(other);
  EXPECT_EQ(capturer_->inputCamera(), other);
  EXPECT_EQ(camera_->OpenStreams(), 0);
  EXPECT_EQ(other->OpenStreams(), 1);
  ASSERT_TRUE(delegate_->counter().WaitFor(now + 1));
  const std::vector<SeenFrame> frames = delegate_->frames();
  ASSERT_TRUE(frames.back().counter_read);
  EXPECT_EQ(frames.back().counter, 0u);
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003, 1007, -1315}));
}

// Owns its capturer, as the capture module does, and is let go by everyone
// else while a frame is with it: the frame's task is then the last holder and
// the capturer ends on its own processing queue.
class OwningDelegate : public ZoICameraCapturerDelegate {
 public:
  // Counted once the capturer has ended: a weak pointer expires before its
  // object's destructor has run, and the test must not end (and the process
  // not exit) while that destructor still runs on the capturer's queue.
  ~OwningDelegate() override {
    capturer.reset();
    if (gone) gone->Notify();
  }
  std::shared_ptr<ZoCCameraCapturer> capturer;
  std::shared_ptr<test::EventCounter> gone;
  test::EventCounter entered;
  std::mutex release_mutex;
  std::condition_variable release_cv;
  bool released = false;
  void onCameraCaptureFrame(const ZoSVFrame&) override {
    entered.Notify();
    std::unique_lock<std::mutex> lock(release_mutex);
    release_cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
  }
  void onCameraCaptureFrame(platform::SampleBuffer*, bool, uint64_t) override {}
};

TEST(CameraCapturerOwnerTest, ACapturerEndingInItsOwnFramesTaskLeavesNothingBehind) {
  test::FakeClock clock;
  auto camera = VirtualCamera::Create("test-camera-owner", "Test Virtual Camera Owner");
  auto owner = std::make_shared<OwningDelegate>();
  auto gone = std::make_shared<test::EventCounter>();
  owner->gone = gone;
  std::weak_ptr<ZoCCameraCapturer> weak;
  {
    auto capturer = ZoCCameraCapturer::Create();
    weak = capturer;
    capturer->setDelegate(owner);
    capturer->setSelectedCamera(camera);
    capturer->setFrameRate(kFps);
    capturer->start();
    owner->capturer = std::move(capturer);
  }
  ASSERT_TRUE(owner->entered.WaitFor(1));
  std::weak_ptr<OwningDelegate> weak_owner = owner;
  owner.reset();  // the frame in progress holds the owner, and so the capturer
  {
    auto held = weak_owner.lock();
    ASSERT_NE(held, nullptr);
    std::lock_guard<std::mutex> lock(held->release_mutex);
    held->released = true;
    held->release_cv.notify_all();
  }
  EXPECT_TRUE(gone->WaitFor(1));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(weak_owner.expired());
}

TEST(CaptureTimeTest, MillisecondsRoundHalfAwayFromZero) {
  struct Case {
    int64_t value;
    int32_t timescale;
    uint64_t ms;
  };
  const Case cases[] = {
      {1500000, 1000000000, 2},
      {1499999, 1000000000, 1},
      {1, 2000, 1},
      {5, 3, 1667},
      {4, 3, 1333},
      {1234, 1000, 1234},
      {9007199254740993LL, 1000000000, 9007199255},  // past 2^53 ns
      {-1, 2000, 0},
      {0, 0, 0},  // invalid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCaptureTimeMs(platform::MediaTime::Make(c.value, c.timescale)), c.ms) << c.value << "/" << c.timescale;
  }
}

}  // namespace zo_c_camera_capturer_test
}  // namespace zomirel
