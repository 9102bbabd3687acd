/*
 * Drives a ZoCCaptureAndEnc through its public calls and compares its state, log lines, owner
 * events and recorded reports with what is expected. The tests start capture or push, feed sample
 * frames through encodeFrame or onCameraCaptureFrame, and inject event codes straight into
 * onNotifyEvent, so failures need no failing device. Settle is called where settings or restarts
 * must take effect before the next step. EventCodes hands over the codes received since the last
 * read and empties the list, while recorded_ and the log capture keep adding up, so the order of
 * the reads matters.
 */
#include "api/common/ZoCCaptureAndEnc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/common/testing/CaptureAndEncTestKit.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/gl/View.h"
#include "platform/image/Image.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_test {

using namespace testkit;

using CaptureAndEncTest = CaptureAndEncFixture;

// Counts exact matches of one code, so a check can ignore unrelated events that arrive in the same
// batch.
int Count(const std::vector<int32_t>& codes, int32_t code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

TEST_F(CaptureAndEncTest, DefaultsAndWhatInitMakes) {
  // The capture must exist before the object does, because the init line is logged while
  // initWithStreamType runs.
  test::LogCapture log;
  auto fresh = ZoCCaptureAndEnc::initWithStreamType(7, engine_);
  char line[64];
  std::snprintf(line, sizeof line, "ZoCCaptureAndEnc:%p init", static_cast<void*>(fresh.get()));
  EXPECT_TRUE(log.Contains(line));
  EXPECT_EQ(fresh->streamType(), 7);
  EXPECT_EQ(fresh->videoFPS(), 15);
  EXPECT_EQ(fresh->videoResolution(), 5);
  EXPECT_EQ(fresh->minQP(), 0);
  EXPECT_EQ(fresh->maxQP(), 51);
  EXPECT_EQ(fresh->rcMethod(), 1);
  EXPECT_EQ(fresh->audioFormat(), 10);
  EXPECT_EQ(fresh->idrFps(), 15);
  EXPECT_TRUE(fresh->enableVideoHWAcceleration());
  EXPECT_TRUE(fresh->enableCameraCapture());
  EXPECT_TRUE(fresh->enableFrontCamera());
  EXPECT_FALSE(fresh->enableRPS());
  EXPECT_FALSE(fresh->isPushing());
  EXPECT_NE(fresh->cameraCapturer(), nullptr);
  EXPECT_NE(fresh->snapshotManager(), nullptr);
  EXPECT_EQ(fresh->videoPreproccessor(), nullptr) << "made with the camera's start";
  EXPECT_EQ(fresh->videoEncoder(), nullptr) << "made with the first pushed picture";
  fresh->setRcMethod(9);
  // The empty task makes the test wait for the camera queue before it reads the value back; 9 then
  // comes out as 2, the upper limit.
  fresh->RunOnCameraQueueAndWait([] {});
  EXPECT_EQ(fresh->rcMethod(), 2) << "clamped to 1..2";
  // The address is taken before the reset because get() returns null afterwards, and the dealloc
  // line is matched by that address.
  const void* address = fresh.get();
  fresh.reset();
  std::snprintf(line, sizeof line, "ZoCCaptureAndEnc:%p dealloc", address);
  EXPECT_TRUE(log.Contains(line));
}

// Two independent requests, capture and test, share one camera through a bit mask. The first bit
// set starts the camera and the last one cleared stops it.
TEST_F(CaptureAndEncTest, TheVideoMaskRunsTheCameraWhileAnyBitIsSet) {
  test::LogCapture log;
  module_->startVideoCapture();
  EXPECT_TRUE(CameraRunning());
  EXPECT_TRUE(module_->isVideoProcessing());
  EXPECT_TRUE(module_->hasCapture());
  module_->startVideoTest();
  // Capture and test bits together give 3; dropping capture leaves the test bit, which alone keeps
  // the camera and the pre-processor alive.
  EXPECT_EQ(module_->videoEnableFlag(), 3u);
  EXPECT_EQ(log.Matching("start camera").size(), 1u) << "the test bit does not start it again";

  module_->stopVideoCapture();
  EXPECT_TRUE(CameraRunning()) << "the test bit keeps it";
  EXPECT_FALSE(module_->hasCapture());
  EXPECT_TRUE(module_->isVideoProcessing());
  module_->stopVideoTest();
  EXPECT_FALSE(CameraRunning());
  EXPECT_FALSE(module_->isVideoProcessing()) << "the pre-processor goes with the camera";

  // Pushing is apart from capturing: stop leaves the camera and the mask.
  module_->startVideoCapture();
  module_->startPush();
  module_->stop();
  EXPECT_FALSE(module_->isPushing());
  EXPECT_TRUE(CameraRunning());
  EXPECT_EQ(module_->videoEnableFlag(), ZoCCaptureAndEnc::kVideoCaptureBit);
}

TEST_F(CaptureAndEncTest, PauseAndResumeOnlyActWhilePushing) {
  module_->startVideoCapture();
  module_->pause();
  EXPECT_FALSE(module_->isPaused()) << "not pushing";
  module_->resume();
  EXPECT_TRUE(CameraRunning()) << "a resume without a pause does nothing";

  // The owner's view is told whether there is anything to draw.
  auto view = ZoCRenderView::initWithFrame(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 32, 32));
  ASSERT_NE(view, nullptr);
  // Starts from true so that the false seen after pause can only come from the pause itself.
  view->setRenderable(true);
  module_->setLocalRenderView(view);
  module_->startPush();
  module_->pause();
  EXPECT_TRUE(module_->isPaused());
  EXPECT_FALSE(CameraRunning());
  EXPECT_FALSE(view->renderable());
  // A second pause adds no nesting: the single resume below ends it.
  module_->pause();
  EXPECT_TRUE(module_->isPaused());
  module_->resume();
  EXPECT_FALSE(module_->isPaused());
  EXPECT_TRUE(CameraRunning());
  EXPECT_TRUE(view->renderable());

  // Audio-only publishing leaves the camera alone.
  module_->setEnablePureAudioPush(true);
  module_->pause();
  EXPECT_TRUE(module_->isPaused());
  EXPECT_TRUE(CameraRunning());
  module_->resume();
  // Restored so that the pause and resume below take the video path again and really test the
  // cleared capture request.
  module_->setEnablePureAudioPush(false);

  // A camera nobody asked for stays off when the pause ends.
  module_->stopVideoCapture();
  module_->pause();
  module_->resume();
  EXPECT_FALSE(CameraRunning());

  // Stop also drops the pause settings and the replay mixer.
  module_->setPauseImage(platform::Image::FromBgra(16, 16, std::vector<uint8_t>(16 * 16 * 4, 200)));
  // Differs from the 5 expected after stop, so the later check proves a reset and not a value that
  // never changed.
  module_->setPauseFPS(10);
  // Fetched before the stop, for comparison with the mixer handed out afterwards.
  auto mixer = module_->replayMixer();
  module_->pause();
  module_->stop();
  EXPECT_FALSE(module_->isPaused()) << "stop clears the pause";
  EXPECT_EQ(module_->videoPauseFlag(), 0u);
  EXPECT_FALSE(module_->isBlackStreamAvailable()) << "no pause image";
  EXPECT_EQ(module_->pauseFPS(), 5);
  EXPECT_NE(module_->replayMixer(), mixer);
}

// Mute and background each own a bit in the pause mask. The encoder stays stopped and encode
// failures stay hidden until both bits are clear.
TEST_F(CaptureAndEncTest, ThePauseMaskStopsTheEncodersAndHoldsBackEncodeFailures) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  // Set before the mute, so the pause also counts as a screen recording pause and reaches the
  // delegate's lists.
  module_->setIsScreenRecording(true);
  module_->setVideoMuted(true);
  Settle();
  EXPECT_TRUE(module_->isPaused());
  EXPECT_TRUE(module_->isScreenRecordPaused());
  EXPECT_FALSE(module_->videoEncoder()->isRunning());
  module_->notifyAppStateInBackground(true);
  // Both reasons are now set, which makes the mask 3; clearing the mute alone still leaves it
  // non-zero.
  EXPECT_EQ(module_->videoPauseFlag(), 3u);

  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventEncodeFailed, {});
  EXPECT_TRUE(EventCodes().empty()) << "-1303 is dropped while paused";
  // While paused nothing starts the encoder again.
  module_->encodeFrame(GreySample(64, 32, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 80);
  EXPECT_FALSE(module_->videoEncoder()->isRunning());

  module_->setVideoMuted(false);
  EXPECT_TRUE(module_->isPaused()) << "the background bit still holds";
  module_->notifyAppStateInBackground(false);
  EXPECT_FALSE(module_->isPaused());
  EXPECT_FALSE(module_->isScreenRecordPaused());
  // The same event that was dropped above is now delivered, which shows that the mask decides and
  // not the code.
  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventEncodeFailed, {});
  EXPECT_EQ(EventCodes(), std::vector<int32_t>{-1303});
  {
    // The delegate's lists are read under its mutex, and the inner scope releases it before the
    // next frame is pushed.
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    // One entry in each list although two reasons came and went: only the first bit set and the
    // last bit cleared are announced.
    EXPECT_EQ(delegate_->screenPauses, std::vector<int32_t>{1});
    EXPECT_EQ(delegate_->screenResumes, std::vector<int32_t>{1});
  }
  module_->encodeFrame(GreySample(64, 32, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 120);
  EXPECT_TRUE(module_->videoEncoder()->isRunning()) << "the next picture starts it again";
}

// A hardware start failure flips the module to software, files one report and still tells the
// owner. The switch happens once; later failures are only passed on.
TEST_F(CaptureAndEncTest, AFailedHardwareStartSwitchesToSoftwareOnce) {
  test::LogCapture log;
  // Stored before the failure so that the text can be looked for in the JSON of record 4011.
  module_->setStatusValue(std::string("hw-session-error"), ZoCCaptureAndEnc::kStatusDescription);
  module_->setVideoSize(ZoSize{320, 192});
  module_->setVideoEncodeGop(2);
  Settle();
  module_->startPush();
  module_->encodeFrame(GreySample(320, 192, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange), 40);
  ASSERT_NE(module_->videoEncoder(), nullptr);
  // Type 1 is the hardware encoder; after the switch the same getter gives 2.
  EXPECT_EQ(module_->videoEncoder()->encoderType(), 1);
  EXPECT_TRUE(module_->enableVideoHWAcceleration()) << "the hardware stand-in started";
  // The stand-in's own events (its start, a frame it fails once stopped)
  // come and go on its queue; only the failed start's count here.
  events_->Take();

  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventHardwareStartFailed, {});
  EXPECT_FALSE(module_->enableVideoHWAcceleration());
  EXPECT_EQ(Count(EventCodes(), 1103), 1) << "the owner still hears of it";
  EXPECT_EQ(log.Matching("VideoEncoder: hardware encoder start fail, switch to software encoder").size(), 1u);
  const auto records = recorded_->WithId(4011);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].has_param1()) << "no parameter";
  EXPECT_NE(records[0].eventJson().find("hw-session-error"), std::string::npos) << records[0].eventJson();

  Settle();
  // The encoder is replaced when the next picture arrives, so a frame has to be pushed before the
  // type can be checked.
  module_->encodeFrame(GreySample(320, 192, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 80);
  EXPECT_EQ(module_->videoEncoder()->encoderType(), 2);
  ASSERT_NE(software_.Last(), nullptr);
  EXPECT_EQ(software_.Last()->starts.size(), 1u) << "restarted as software";
  EXPECT_EQ(software_.Last()->pushed.size(), 1u);

  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventHardwareStartFailed, {});
  // EventCodes was emptied by the earlier read, so 1 here means a second delivery. The log and
  // record 4011 accumulate, so their 1 means nothing was added.
  EXPECT_EQ(Count(EventCodes(), 1103), 1);
  EXPECT_EQ(log.Matching("switch to software encoder").size(), 1u) << "already software: no second switch";
  EXPECT_EQ(recorded_->WithId(4011).size(), 1u);
}

// Invalid sessions are counted: the first ten each restart the encoder without telling the owner,
// the eleventh sends 10000009 and sets the count back to 0.
TEST_F(CaptureAndEncTest, TenInvalidSessionsRestartSilentlyAndTheEleventhIsReported) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  // Only the difference is checked, since the setup may already have stopped the encoder.
  const int stopsBefore = encoder->stops;
  for (int i = 0; i < 10; ++i) module_->onNotifyEvent(ZoCCaptureAndEnc::kEventSessionInvalid, {});
  Settle();
  EXPECT_TRUE(EventCodes().empty());
  EXPECT_EQ(encoder->stops, stopsBefore + 10);
  EXPECT_EQ(module_->invalidEncoderSessionCount(), 10);

  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventSessionInvalid, {});
  EXPECT_EQ(EventCodes(), std::vector<int32_t>{10000009});
  EXPECT_EQ(module_->invalidEncoderSessionCount(), 0);
  // This one counts as the first of a new run, so it is silent again; stop then clears the count
  // as well.
  module_->onNotifyEvent(ZoCCaptureAndEnc::kEventSessionInvalid, {});
  EXPECT_TRUE(EventCodes().empty()) << "the count starts again";
  module_->stop();
  EXPECT_EQ(module_->invalidEncoderSessionCount(), 0);
}

TEST_F(CaptureAndEncTest, StatusValuesAndReportedEvents) {
  module_->setVideoSize(ZoSize{640, 368});
  module_->setVideoBitrate(900);
  module_->setAudioFormat(11);
  engine_->SetCaptureSampleRate(48000);
  Settle();
  module_->startPush();
  EXPECT_EQ(module_->intValueForKey(4005, kMain), 1);
  // Width sits in the upper 16 bits and height in the lower: 640 * 65536 + 368 = 41943408.
  EXPECT_EQ(module_->intValueForKey(4003, kMain), (640 << 16) | 368);
  EXPECT_EQ(module_->intValueForKey(4004), 48000);
  EXPECT_EQ(module_->intValueForKey(4002), 900);
  EXPECT_EQ(module_->intValueForKey(14004), 11);
  // The size is asserted first because indexing an empty vector with [0] would be undefined
  // behaviour.
  ASSERT_EQ(recorded_->WithId(4004).size(), 1u);
  EXPECT_EQ(recorded_->WithId(4004)[0].param1(), 1u) << "hardware";
  ASSERT_EQ(recorded_->WithId(4003).size(), 1u);
  EXPECT_EQ(recorded_->WithId(4003)[0].param1(), 640u);
  EXPECT_EQ(recorded_->WithId(4003)[0].param2(), 368u);

  // Camera events: recorded and passed on.
  struct Case {
    int32_t event;
    uint32_t record;
    uint32_t param1;
  };
  // With the front camera off, record 4001 carries 1 as its first parameter; with it on again, the
  // check below expects 0.
  module_->setEnableFrontCamera(false);
  for (const Case& c : {Case{1003, 4001, 1}, Case{-1315, 4002, 1}, Case{-1314, 2002, 5}}) {
    // Adds the event code to any failure message, since the loop body is the same for the three
    // cases.
    SCOPED_TRACE(c.event);
    module_->onNotifyEvent(c.event, {});
    EXPECT_EQ(EventCodes(), std::vector<int32_t>{c.event});
    const auto records = recorded_->WithId(c.record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].param1(), c.param1);
  }
  module_->setEnableFrontCamera(true);
  module_->onNotifyEvent(1003, {});
  EXPECT_EQ(recorded_->WithId(4001).back().param1(), 0u) << "front camera";
  module_->onNotifyEvent(-1316, {});
  // Holds two codes because the 1003 sent just above had not been read yet.
  EXPECT_EQ(EventCodes(), (std::vector<int32_t>{1003, -1316}));
}

TEST_F(CaptureAndEncTest, CameraFramesRunOnlyWithAPreprocessorAndNotInBackground) {
  // No pre-processor (video mask 0): the frame counts as the first one but
  // goes nowhere.
  auto sample = GreySample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ZoSVFrame frame;
  // The frame takes a plain pointer from sample, so sample has to stay alive until the last
  // onCameraCaptureFrame call.
  frame.sampleBuffer = sample.get();
  // Background comes first because the first-frame flag must still be false to show that the frame
  // was dropped before it was counted.
  module_->notifyAppStateInBackground(true);
  module_->onCameraCaptureFrame(frame);
  EXPECT_FALSE(module_->hasRecvFirstVideoFrame()) << "background frames are dropped first";
  module_->notifyAppStateInBackground(false);
  module_->onCameraCaptureFrame(frame);
  EXPECT_TRUE(module_->hasRecvFirstVideoFrame());
  // Still 0 after the foreground frame, so without a pre-processor nothing reached the delegate's
  // pre-encode callback.
  EXPECT_EQ(delegate_->preEncodedCount.count(), 0);
}

}  // namespace zo_c_capture_and_enc_test
}  // namespace zomirel::api
