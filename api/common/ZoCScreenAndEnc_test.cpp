#include "api/common/ZoCScreenAndEnc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "basic/module/EventMsg.h"
#include "basic/module/ZoCEventRecorder.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "capturer/capturer/src/ZoCFilteredScreenCapturer.h"
#include "capturer/capturer/src/ZoCIncludedWindowCapturer.h"
#include "capturer/capturer/src/ZoCScreenCapturer.h"
#include "capturer/capturer/src/ZoCWindowCapturer.h"
#include "platform/capture/XWindowServer.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/MainQueueDrain.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::api {
namespace zo_c_screen_and_enc_test {

using testkit::RecordedEvents;
using testkit::RecordingEncoder;
using testkit::SoftwareEncoderStandIn;

// Turns delegate calls into short strings such as "stop 1", so that a test can compare order and
// reasons in one expectation. The callbacks may arrive on other threads than the test's, hence one
// mutex for both lists.
class RecordingShareDelegate : public ScreenCaptureDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(packet);
  }
  void onScreenShareStart() override { Add("start"); }
  void onScreenShareStop(int32_t reason) override { Add("stop " + std::to_string(reason)); }
  void onScreenSharePause(int32_t reason) override { Add("pause " + std::to_string(reason)); }
  void onScreenShareResume(int32_t reason) override { Add("resume " + std::to_string(reason)); }
  void onRenderVideoFrame(ZoSVFrame* /*frame*/, int32_t streamType) override {
    Add("render " + std::to_string(streamType));
    // Raised after the call is stored, so a test woken by the counter already finds the entry in
    // the list.
    rendered.Notify();
  }
  // Returns the calls and empties the list under one lock, so each expectation covers just what
  // happened since the previous Take(). An empty result therefore means silence since then, not
  // since the start of the test.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets;
  // Counts over the whole test and is not reset by Take(): the second frame of a test is awaited
  // with WaitFor(2), not WaitFor(1).
  test::EventCounter rendered;

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
};

// A BGRA picture of one grey, as a window capturer hands it over.
std::shared_ptr<platform::SampleBuffer> BgraSample(int width, int height) {
  auto image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_32BGRA);
  image->Lock(0);
  // Rows are addressed through the buffer's own stride, which may be larger than width * 4. One
  // memset over width * height * 4 bytes would miss the last rows of a padded buffer.
  for (int row = 0; row < height; ++row) {
    std::memset(image->BaseAddressOfPlane(0) + image->BytesPerRowOfPlane(0) * static_cast<size_t>(row), 0x80,
                static_cast<size_t>(width) * 4);
  }
  image->Unlock(0);
  platform::SampleTimingInfo timing;
  // 40 / 1000 is 40 ms, the same moment that Deliver() puts in the frame's timeStamp.
  timing.presentation_time = platform::MediaTime::Make(40, 1000);
  return platform::SampleBuffer::CreateForImageBuffer(image, timing);
}

class ScreenAndEncTest : public ::testing::Test {
 protected:
  static constexpr const char* kId = "77";

  void SetUp() override {
    std::string no_gl;
    // A skip returns from SetUp() with module_ still null. TearDown() runs even then, and so does
    // the rest of a derived SetUp(), so both test the pointer first.
    if (!test::StartHeadlessGL(&no_gl)) GTEST_SKIP() << "no off-screen OpenGL: " << no_gl;
    // Capturers need a display to read; the private server keeps them off
    // the user's screen.
    const std::string why = capturer_test::UsePrivateXServer(&windows_);
    if (!why.empty()) GTEST_SKIP() << why << "; screen share not tested";
    mirel::monitor::ResetForTesting();
    module_ = ZoCScreenAndEnc::init();
    module_->setID(kId);
    module_->setDelegate(delegate_);
    // With hardware encoding off the module takes the software encoder, which is the one software_
    // stands in for.
    module_->setEnableVideoHWAcceleration(false);
    module_->setVideoSize(ZoSize{320, 180});
    ZoCEventRecorder::GetInstance().AddEventListener(ZoCScreenAndEnc::kLocalUserId, recorded_);
    Settle();
  }
  // The listener goes first, so events caused by the shutdown are not recorded. Capture is stopped
  // and both queues are emptied before the windows are destroyed, so that no pending capturer work
  // meets a window that has just gone.
  void TearDown() override {
    ZoCEventRecorder::GetInstance().RemoveEventListener(ZoCScreenAndEnc::kLocalUserId, recorded_);
    if (!module_) return;
    module_->stopVideoCapture();
    module_->setVideoInputSource(0);
    Settle();
    platform::DispatchQueue::DrainMainQueue();
    for (uint64_t w : mapped_) windows_->Destroy(w);
  }
  // Waits for an empty block on the capture queue, and so for the blocks queued ahead of it. Work
  // that those blocks queue in turn may come after it and needs a second call.
  void Settle() { module_->RunOnCaptureQueueAndWait([] {}); }
  // Pushing on the software stand-in.
  void StartPushing() {
    module_->startVideoCapture();
    Settle();
    // The frame has the configured size and is already I420. After it the tests expect the encoder
    // to exist and to have been started once.
    module_->encodeFrame(testkit::GreySample(320, 180, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 40);
  }
  // Gives 0 while no encoder exists. Tests compare it with an earlier reading, since other
  // settings may have caused stops before.
  int EncoderStops() {
    auto encoder = software_.Last();
    if (!encoder) return 0;
    std::lock_guard<std::mutex> lock(encoder->mutex);
    return encoder->stops;
  }

  test::FakeClock clock_;
  SoftwareEncoderStandIn software_;
  std::unique_ptr<test::XTestWindows> windows_;
  std::vector<uint64_t> mapped_;
  std::shared_ptr<RecordingShareDelegate> delegate_ = std::make_shared<RecordingShareDelegate>();
  std::shared_ptr<RecordedEvents> recorded_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<ZoCScreenAndEnc> module_;
};

// Walks one running share through the capturer kinds. The source chooses display or window, and a
// non-empty excluded or included list chooses the filtered or the included-windows variant. The
// share is expected to start once and to stay silent through the later switches.
TEST_F(ScreenAndEncTest, CapturerFollowsTheSourceAndTheWindowListsWithTheSettingsHandedOver) {
  const auto displays = platform::capture::XWindowServer::Displays();
  ASSERT_FALSE(displays.empty());
  const int64_t display = displays.front().id;
  module_->setDisplayID(display);
  // Set before a source is chosen, so the checks below show that a new capturer receives values
  // stored earlier.
  module_->setCropRect(ZoRect{10, 20, 300, 200});
  module_->setVideoFPS(12);
  module_->setStreamType(7);
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceDisplay);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerDisplay);
  // The cast checks the concrete class as well as the reported type, which could otherwise
  // disagree.
  auto screen = std::dynamic_pointer_cast<ZoCScreenCapturer>(module_->capturer());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->displayID(), display);
  EXPECT_EQ(screen->cropRect().y, 20);
  EXPECT_EQ(screen->maxFPS(), 12u);
  EXPECT_EQ(screen->videoSize().width, 320);
  EXPECT_EQ(screen->streamType(), 7);
  EXPECT_EQ(screen->getID(), kId);
  EXPECT_EQ(delegate_->Take(), std::vector<std::string>{"start"}) << "choosing a source starts the share";

  module_->addExcludedWindow(5);
  module_->addExcludedWindow(6);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerFilteredDisplay);
  auto filtered = std::dynamic_pointer_cast<ZoCFilteredScreenCapturer>(module_->capturer());
  ASSERT_NE(filtered, nullptr);
  EXPECT_EQ(filtered->excludedWindowIds(), (std::set<uint64_t>{5, 6}));
  module_->removeExcludedWindow(5);
  Settle();
  EXPECT_EQ(filtered->excludedWindowIds(), (std::set<uint64_t>{6}));
  EXPECT_EQ(module_->capturer(), filtered) << "a list change of the same kind keeps the capturer";
  // The last one gone: back to the plain display capturer, without a stop.
  module_->removeExcludedWindow(6);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerDisplay);
  EXPECT_NE(std::dynamic_pointer_cast<ZoCScreenCapturer>(module_->capturer()), nullptr);
  EXPECT_TRUE(delegate_->Take().empty());
  EXPECT_TRUE(module_->isRunning());

  const uint64_t shared = windows_->Map("shared", 50, 50, 200, 100, 0x00FF00);
  // With the window source the display ID holds a window ID. The window has to exist, since a
  // capturer whose window is missing ends the share by itself; TearDown() destroys it through this
  // list.
  mapped_.push_back(shared);
  module_->setDisplayID(static_cast<int64_t>(shared));
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceWindows);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerWindow);
  EXPECT_NE(std::dynamic_pointer_cast<ZoCWindowCapturer>(module_->capturer()), nullptr);
  module_->addIncludedShareWindow(9);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerIncludedWindows);
  auto included = std::dynamic_pointer_cast<ZoCIncludedWindowCapturer>(module_->capturer());
  ASSERT_NE(included, nullptr);
  EXPECT_EQ(included->includedWindowIds(), (std::set<uint64_t>{9}));
  module_->removeAllIncludedShareWindows();
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerWindow);

  // Any other source: no capturer.
  module_->setVideoInputSource(5);
  Settle();
  EXPECT_EQ(module_->screenCapturerType(), ZoCScreenAndEnc::kCapturerNone);
  EXPECT_EQ(module_->capturer(), nullptr);
  EXPECT_EQ(delegate_->Take(), std::vector<std::string>{}) << "switching capturers reports no stop and no start";
}

TEST_F(ScreenAndEncTest, ParameterRecordContinuesTheCameraGopAsTheMainStream) {
  // The fractions are there to show truncation: 1280.9 must become 1280, where rounding would give
  // 1281.
  module_->setVideoSize(ZoSize{1280.9, 720.4});
  module_->setVideoFPS(10);
  module_->setVideoEncodeGop(4);
  module_->setRcMethod(1);
  module_->setIsAnnexB(false);
  module_->setStreamType(2);
  Settle();
  // Hands the module a packet as if the encoder had produced it. Stream type 2 is the main stream,
  // so its gop index 30 must show up in the static counter, and frame index 600 is the base for
  // the later check.
  module_->onEncNAL([] {
    auto packet = std::make_shared<ZoSNALPacket>();
    packet->gopIndex = 30;
    packet->frameIndex = 600;
    return packet;
  }());
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 30) << "the main stream's numbering is shared";
  struct Case {
    int64_t cameraLast;
    uint64_t first;
  };
  // The first gop index is two past the last one: 0 gives 2 and 253 gives 255. After 254 the sum
  // of 256 is past the end of the range and numbering goes on at 1, not at 0.
  for (const Case c : {Case{254, 1}, Case{253, 255}, Case{0, 2}}) {
    // Writing the static counter directly plays the part of a camera that encoded last.
    ZoCCaptureAndEnc::setLastEncodedGopIndex(c.cameraLast);
    EXPECT_EQ(module_->encoderParam().baseGopIndex, c.first) << c.cameraLast;
  }
  const ZoSVideoEncoderParam param = module_->encoderParam();
  EXPECT_EQ(param.width, 1280u);
  EXPECT_EQ(param.height, 720u);
  EXPECT_EQ(param.fps, 10u);
  EXPECT_EQ(param.bitrate, 0u) << "the bitrate goes through setBitrate";
  EXPECT_EQ(param.gop, 4u);
  EXPECT_EQ(param.maxQP, 51u);
  EXPECT_EQ(param.profile, 3);
  EXPECT_EQ(param.rateControl, 1);
  EXPECT_FALSE(param.enableBFrame);
  EXPECT_TRUE(param.realTime);
  EXPECT_TRUE(param.annexB) << "Annex-B whatever was stored";
  EXPECT_FALSE(param.enableRPS);
  // 20 past the 600 that the packet above reported; the sub stream below keeps the same distance,
  // 700 to 720.
  EXPECT_EQ(param.baseFrameIndex, 620u);
  EXPECT_EQ(param.streamType, 2);

  // As the sub stream the module keeps its own numbering.
  module_->setStreamType(7);
  Settle();
  // 100 is a marker: the finished sub-stream encode below must leave it alone, while its own last
  // index 254 leads to 1 by the same wrap as above.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(100);
  module_->onEncodeFinished(7, 254, 700);
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 100);
  EXPECT_EQ(module_->encoderParam().baseGopIndex, 1u);
  EXPECT_EQ(module_->encoderParam().baseFrameIndex, 720u);
  // The counter is static, so without this the next test would start from 100.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(0);
}

TEST_F(ScreenAndEncTest, EncoderSettingsRestartOnlyWhatChangesAndQosOfOtherStreamsIsIgnored) {
  module_->setStreamType(2);
  StartPushing();
  auto encoder = software_.Last();
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(encoder->starts.size(), 1u);

  struct Case {
    int32_t given;
    int32_t stored;
  };
  // 1 and 2 are stored as given, while 0, 5 and -1 fall back to 2. The 1 in the middle proves that
  // the setter writes at all, because the other cases end at 2.
  for (const Case c : {Case{0, 2}, Case{5, 2}, Case{1, 1}, Case{2, 2}, Case{-1, 2}}) {
    module_->setRcMethod(c.given);
    Settle();
    EXPECT_EQ(module_->rcMethod(), c.stored) << c.given;
  }
  // The loop above may have caused stops of its own, so the count is taken afresh. It left method
  // 2 behind, which makes the first call below a change and the second one a repeat.
  const int stops = EncoderStops();
  module_->setRcMethod(1);
  module_->setRcMethod(1);
  Settle();
  EXPECT_EQ(EncoderStops(), stops + 1) << "the same method twice restarts once";

  // Another stream's decision changes nothing.
  module_->setVideoQosWithFps(5, 300, 400, ZoSize{160, 90}, 7);
  Settle();
  EXPECT_EQ(module_->videoSize().width, 320);
  {
    // The block ends the lock before the next call into the module, which may reach the encoder
    // and need the same mutex.
    std::lock_guard<std::mutex> lock(encoder->mutex);
    EXPECT_TRUE(encoder->fpsCalls.empty());
    EXPECT_TRUE(encoder->qosBitrates.empty());
  }
  // Same values as before, but the last argument now matches the module's stream type 2, so size,
  // frame rate and the bitrate pair all have to arrive.
  module_->setVideoQosWithFps(5, 300, 400, ZoSize{160, 90}, 2);
  Settle();
  EXPECT_EQ(module_->videoSize().width, 160);
  {
    std::lock_guard<std::mutex> lock(encoder->mutex);
    EXPECT_EQ(encoder->fpsCalls, std::vector<int32_t>{5});
    ASSERT_EQ(encoder->qosBitrates.size(), 1u);
    EXPECT_EQ(encoder->qosBitrates[0], (std::pair<int64_t, int64_t>{300, 400}));
  }

  // Reference feedback reaches the encoder only while RPS is on.
  module_->setRPSRefBitmap(10, 3, 0);
  module_->setEnableRPS(true);
  module_->setRPSRefBitmap(11, 3, 0);
  Settle();
  {
    std::lock_guard<std::mutex> lock(encoder->mutex);
    // A single entry, for 11, also shows that the bitmap for 10 was dropped and not held back
    // until RPS came on.
    ASSERT_EQ(encoder->bitmaps.size(), 1u);
    EXPECT_EQ(encoder->bitmaps[0].first, 11u);
  }

  // Locked output: nothing reaches the encoder.
  module_->encodeFrame(testkit::GreySample(160, 90, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 80);
  // Taken after a 160x90 frame, the size the QoS decision left behind, so the later comparisons
  // start from a count that includes it.
  const size_t pushed = encoder->pushed.size();
  module_->lockOutput(true);
  Settle();
  module_->encodeFrame(testkit::GreySample(160, 90, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 120);
  EXPECT_EQ(encoder->pushed.size(), pushed);
  module_->lockOutput(false);
  Settle();

  // stopAll ends pushing: frames are dropped until the next capture start.
  module_->stopAll();
  Settle();
  EXPECT_FALSE(module_->isPushing());
  module_->encodeFrame(testkit::GreySample(160, 90, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 160);
  EXPECT_EQ(encoder->pushed.size(), pushed);
}

TEST_F(ScreenAndEncTest, StartAndEncoderStatisticsAreRecordedUnderTheLocalUser) {
  module_->setStreamType(7);
  module_->setVideoBitrate(900);
  StartPushing();
  EXPECT_EQ(module_->intValueForKey(4005, 7), 2);
  // Width and height share one integer, width in the upper 16 bits: 320 * 65536 + 180 = 20971700.
  EXPECT_EQ(module_->intValueForKey(4003, 7), (320 << 16) | 180);
  EXPECT_EQ(module_->intValueForKey(4002), 900);
  const std::vector<EventMsg> kinds = recorded_->WithId(4004);
  ASSERT_EQ(kinds.size(), 2u) << "at the capture start and at the encoder start";
  EXPECT_EQ(kinds[0].param1(), 0u) << "software";
  const std::vector<EventMsg> sizes = recorded_->WithId(4003);
  ASSERT_EQ(sizes.size(), 2u);
  // The second entry is the one from the encoder start; its first parameter is the width alone,
  // not the packed value.
  EXPECT_EQ(sizes[1].param1(), 320u);
}

TEST_F(ScreenAndEncTest, PauseResumeAndACapturerThatStopsByItselfReportTheirReasons) {
  module_->startVideoCapture();
  module_->pauseCapture();
  module_->resumeCapture();
  Settle();
  // Pausing through the module's own methods reports reason 0; the capturer's callbacks further
  // down report 1, which is how a delegate can tell them apart.
  EXPECT_EQ(delegate_->Take(), (std::vector<std::string>{"start", "pause 0", "resume 0"}));

  // A window that is not there: the capturer's first tick reports it gone.
  module_->setDisplayID(0x7FFFFFF0);
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceWindows);
  Settle();
  // The first wait carries out the source change; the second covers what that change queued
  // itself, such as the capturer's first tick and the stop that follows from it.
  Settle();
  EXPECT_EQ(delegate_->Take(), std::vector<std::string>{"stop 1"});
  EXPECT_FALSE(module_->isRunning());
  // The stopped capturer ticks no more.
  clock_.SetMonotonicNanos(clock_.MonotonicNanos() + 1000000000);
  // The clock has moved by 1,000,000,000 ns, one second, so a tick timer that was still alive
  // would have come due.
  Settle();
  EXPECT_TRUE(delegate_->Take().empty());

  // The capturer's own pause and resume.
  module_->capturerDidPauseCapture(nullptr);
  module_->capturerDidResumeCapture(nullptr);
  EXPECT_EQ(delegate_->Take(), (std::vector<std::string>{"pause 1", "resume 1"}));
}

TEST_F(ScreenAndEncTest, HardwareFailureEventMovesToSoftwareAndIsPassedOn) {
  auto events = std::make_shared<testkit::Events>();
  module_->setNotifyDelegate(events);
  module_->setEnableVideoHWAcceleration(true);
  Settle();
  ASSERT_TRUE(module_->enableVideoHWAcceleration());
  module_->onNotifyEvent(ZoCScreenAndEnc::kEventHardwareEncoderFailed, {});
  // Read without Settle(), so the switch to software has to be complete when onNotifyEvent()
  // returns.
  EXPECT_FALSE(module_->enableVideoHWAcceleration());
  module_->onNotifyEvent(1003, {});
  const auto passed = events->Take();
  // The failure event is handled and forwarded too, as number 3 and ahead of 1003, which changes
  // nothing in the module.
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].first, 3);
  EXPECT_EQ(passed[1].first, 1003);
}

TEST_F(ScreenAndEncTest, SnapshotsFromTheViewAnswerAtOnceOthersTimeOutOnTheCaptureQueue) {
  // A plain bool is enough because this callback must run before snapshotFrom() returns. The
  // second snapshot is answered from the capture queue and needs atomics.
  bool answered = false;
  module_->snapshotFrom(ZoCScreenAndEnc::kSnapshotFromView, [&](ZoCSnapshotManager::Image image) {
    answered = image == nullptr;
  });
  EXPECT_TRUE(answered);

  test::EventCounter done;
  std::atomic<bool> onCaptureQueue{false};
  std::atomic<bool> empty{false};
  module_->snapshotFrom(0, [&](ZoCSnapshotManager::Image image) {
    onCaptureQueue = module_->captureQueue()->IsCurrent();
    empty = image == nullptr;
    // Comes last, so both flags are set by the time the waiting test reads them.
    done.Notify();
  });
  Settle();
  EXPECT_EQ(done.count(), 0);
  // The fake clock stands still until moved, which is why no answer was due above. Moving it by
  // exactly the timeout makes the request expire with no real waiting.
  clock_.SetMonotonicNanos(clock_.MonotonicNanos() + ZoCSnapshotManager::kTimeoutNanos);
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(onCaptureQueue);
  EXPECT_TRUE(empty);
}

// ---- frames through the pre-processor ----

class ScreenAndEncFrameTest : public ScreenAndEncTest {
 protected:
  // The first frame also builds the GPU stages on the software renderer:
  // seconds in a loaded sanitizer run.
  static constexpr std::chrono::seconds kFirstFrameWait{60};
  void SetUp() override {
    ScreenAndEncTest::SetUp();
    if (!module_) return;
    module_->setCustomRenderFormat(1);
    // The sub stream keeps its own numbering, so encoding here leaves the static gop counter
    // alone.
    module_->setStreamType(7);
  }
  // A window-sized BGRA frame letter-boxed in the target, as the window
  // capturer builds it.
  void Deliver() {
    auto sample = BgraSample(320, 160);
    ZoSVFrame frame;
    // The frame borrows a bare pointer; the local sample owns the picture and stays in scope until
    // Sync() below has returned.
    frame.sampleBuffer = sample.get();
    frame.frameIndex = 1;
    frame.encodeSize = ZoSize{320, 180};
    // The 320x160 picture lies in a 320x180 target: 20 spare rows, half above and half below, so
    // the crop starts at row -10.
    frame.cropRect = ZoRect{0, -10, 320, 180};
    frame.timeStamp = 40;
    // Runs on the capture queue, where the module expects its frames, and blocks until the
    // callback returns. The preview test relies on that when it counts the pushed frame right
    // after its last Deliver().
    module_->captureQueue()->Sync([&] { module_->capturerDidCaptureFrame(nullptr, frame); });
  }
  // Gives 0 until an encoder exists, so it can serve as a polling condition from the start.
  size_t Pushed() {
    auto encoder = software_.Last();
    if (!encoder) return 0;
    std::lock_guard<std::mutex> lock(encoder->mutex);
    return encoder->pushed.size();
  }
};

TEST_F(ScreenAndEncFrameTest, FramesArePreviewedAndEncodedAndLockedOutputStillPreprocesses) {
  auto container = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36);
  module_->setRenderContainerView(container);
  // The preview view is attached on the main queue; before this drain renderView() may still be
  // null.
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_NE(module_->renderView(), nullptr);
  module_->startVideoCapture();
  Settle();

  Deliver();
  ASSERT_TRUE(delegate_->rendered.WaitFor(1, kFirstFrameWait));
  EXPECT_EQ(Pushed(), 1u);
  auto encoder = software_.Last();
  ASSERT_NE(encoder, nullptr);
  {
    std::lock_guard<std::mutex> lock(encoder->mutex);
    const auto image = encoder->pushed[0]->GetImageBuffer();
    EXPECT_EQ(image->width(), 320);
    // The picture had 160 rows, so 180 shows that the letter-box bars were added before encoding.
    EXPECT_EQ(image->height(), 180);
    EXPECT_EQ(image->format(), platform::kPixelFormat_420YpCbCr8PlanarFullRange) << "I420 for software";
  }
  EXPECT_EQ(module_->renderView()->bufSize().width, 320) << "previewed";

  // A fresh preview, so that a picture drawn into it shows.
  module_->setRenderContainerView(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36));
  platform::DispatchQueue::DrainMainQueue();
  module_->lockOutput(true);
  Settle();
  Deliver();
  ASSERT_TRUE(delegate_->rendered.WaitFor(2, kFirstFrameWait))
      << "pre-processing goes on while the output is locked";
  EXPECT_EQ(Pushed(), 1u);
  // The new view has not received a picture yet, so its buffer width is still 0; the old view
  // would have kept 320 from the first frame.
  EXPECT_EQ(module_->renderView()->bufSize().width, 0) << "not previewed";

  module_->lockOutput(false);
  Settle();
  Deliver();
  EXPECT_EQ(Pushed(), 2u);
  EXPECT_EQ(module_->renderView()->bufSize().width, 320);
}

TEST_F(ScreenAndEncFrameTest, ASharedDisplayReachesTheEncoderAtTheEncodeSize) {
  const auto displays = platform::capture::XWindowServer::Displays();
  ASSERT_FALSE(displays.empty());
  module_->setDisplayID(displays.front().id);
  module_->setVideoFPS(30);
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceDisplay);
  Settle();
  ASSERT_TRUE(delegate_->rendered.WaitFor(1, kFirstFrameWait)) << "a display frame through the pre-processor";
  // The render callback may come before the frame reaches the encoder, so the push is polled for
  // while the main queue keeps running.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return Pushed() >= 1; }));
  auto encoder = software_.Last();
  // The share is still running and more frames may arrive, so the lock covers both reads. It is
  // released at the end of the body, before TearDown() stops the module.
  std::lock_guard<std::mutex> lock(encoder->mutex);
  EXPECT_EQ(encoder->pushed[0]->GetImageBuffer()->width(), 320);
  EXPECT_EQ(encoder->pushed[0]->GetImageBuffer()->height(), 180);
}

TEST_F(ScreenAndEncFrameTest, ASecondContainerTakesTheEarlierPreviewOutOfItsContainer) {
  auto first = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36);
  auto second = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36);
  auto below = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36);
  // A subview that is already there makes the order visible: the last entry is the topmost, and
  // the preview has to land there.
  first->AddSubview(below, platform::View::Place::kAbove);
  module_->setRenderContainerView(first);
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_EQ(first->subviews().size(), 2u);
  EXPECT_EQ(first->subviews().back(), module_->renderView()->platformView()) << "above the other subviews";
  module_->setRenderContainerView(second);
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(first->subviews().size(), 1u);
  ASSERT_EQ(second->subviews().size(), 1u);
  EXPECT_EQ(second->subviews().front(), module_->renderView()->platformView());
}

TEST_F(ScreenAndEncFrameTest, ADisplaySourceClearsTheWatermarkAtEveryFrame) {
  // A frame captured from a live display would clear the watermark before the first check, so the
  // test depends on no display having this ID.
  module_->setDisplayID(987654);
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceDisplay);
  module_->setWatermarkNormalization(ZoRect{0.1, 0.1, 0.2, 0.2});
  module_->setWatermark(platform::Image::FromBgra(4, 4, std::vector<uint8_t>(64, 255)));
  Settle();
  ASSERT_NE(module_->watermark(), nullptr);
  // The pre-processor takes it on its own queue.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
  ASSERT_TRUE(module_->videoPreproccessor()->isWaterMarkEnable());
  Deliver();
  Settle();
  EXPECT_EQ(module_->watermark(), nullptr);
  // The module drops its own reference on the capture queue, but the pre-processor follows on its
  // processing queue, so the flag is read after a second wait.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_FALSE(module_->videoPreproccessor()->isWaterMarkEnable());
}

}  // namespace zo_c_screen_and_enc_test
}  // namespace zomirel::api
