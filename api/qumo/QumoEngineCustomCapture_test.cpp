/*
 * Drives QumoEngine's custom video, custom audio and external-audio mixing through their public
 * calls and checks what comes out below. The first fixture runs on LocalMediaRig and reads its
 * recorded capture and network calls, sent frames and log lines; the second puts real capture and
 * audio engines on a silent device and decodes the Opus packets. Engine work runs on its own
 * queue, so a test calls the API, then Settle, and only then looks at the results. Where a call
 * must copy its input, QueueGate holds that queue while the caller's buffer is changed.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <functional>

#include <chrono>
#include <cstring>
#include <future>
#include <algorithm>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "api/qumo/QumoCaptureAndEncAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineServices.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMEngineTracks.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/testing/RecordingAudioSink.h"
#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/video/PixelBuffer.h"
#include "qumo/QumoStatistics.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace qumo_engine_custom_capture_test {

using testkit::CallLog;
using testkit::LocalMediaRig;
using testkit::Settle;
using test::LogCapture;

// Records each warning as one string, code first and then text, so a test can compare the whole
// list of warnings at once.
class WarningDelegate : public QumoImplementing<WarningDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
};

// Mixes that take the tracks and do nothing with them.
class SilentMixes : public audio::AudioBGMEngineTracks {
 public:
  void AddTrackerToLocalStream(std::weak_ptr<audio::AudioTrackBase>) override {}
  void AddTrackerToRemoteStream(std::weak_ptr<audio::AudioTrackBase>) override {}
  void DelTrackerFromLocalStream(uint32_t) override {}
  void DelTrackerFromRemoteStream(uint32_t) override {}
};

// The byte count is separate from the size and format so that a test can build a frame whose
// length is wrong. A tight 4 x 2 frame needs 4*2*3/2 = 12 bytes in NV12 or I420 and 4*2*4 = 32 in
// 32BGRA.
std::shared_ptr<QumoVideoFrame> DataFrame(int64_t format, uint32_t width, uint32_t height, size_t bytes,
                                          uint8_t fill = 0x40) {
  auto frame = std::make_shared<QumoVideoFrame>();
  frame->pixelFormat = format;
  frame->bufferType = QumoVideoBufferType_NSData;
  frame->width = width;
  frame->height = height;
  frame->data = std::make_shared<const std::vector<uint8_t>>(bytes, fill);
  return frame;
}

// Holds the engine queue until Release (or 10 s at the latest).
class QueueGate {
 public:
  explicit QueueGate(QumoEngine& engine) {
    // The task keeps its own copy of the shared future, so it does not touch the gate and may
    // still be running after the gate is gone.
    engine.asyncRun([released = released_](QumoEngine&) { released.wait_for(std::chrono::seconds(10)); });
  }
  ~QueueGate() { Release(); }
  void Release() {
    // set_value throws when called a second time, so done_ lets an explicit Release be followed by
    // the destructor's.
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  // Built from release_, so it has to stay declared below it: members are initialized in
  // declaration order.
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

class QumoEngineCustomCaptureTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    mirel::monitor::ResetForTesting();
    rig_.engine->setDelegate(delegate_);
    // Lets the queued setup finish, so a test starts with none of it pending.
    Settle(engine());
  }
  QumoEngine& engine() { return *rig_.engine; }
  std::string Self() { return test::PointerText(&engine()); }

  // Declared before rig_, whose initializer takes it; the tests then inspect the very stream the
  // engine mixes into.
  std::shared_ptr<audio::AudioSubStreamApple> external_ =
      std::make_shared<audio::AudioSubStreamApple>(std::make_shared<SilentMixes>());
  LocalMediaRig rig_{nullptr, {}, external_};
  std::shared_ptr<WarningDelegate> delegate_ = std::make_shared<WarningDelegate>();
};

TEST_F(QumoEngineCustomCaptureTest, CameraStreamSwitchStartsItOnceAndStopsIt) {
  LogCapture log;
  engine().enableCustomVideoCapture(true);
  // The call without a stream type already switched the big stream on, so this one asks for the
  // state that is set: one start, one up stream and one unchange line.
  engine().enableCustomVideoCapture(QumoVideoStreamTypeBig, true);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2.startCustomCapture"), std::vector<std::string>{"capture2.startCustomCapture"});
  EXPECT_EQ(rig_.Calls("net.AddUpStream"), std::vector<std::string>{"net.AddUpStream:2"});
  EXPECT_EQ(log.Matching("enableCustomVideoCapture unchange. ignored!!!").size(), 1u);
  EXPECT_EQ(log.Matching("enableCustomVideoCapture:1 self:" + Self()).size(), 1u);

  rig_.calls->Clear();
  engine().enableCustomVideoCapture(false);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2.stopCustomCapture"), std::vector<std::string>{"capture2.stopCustomCapture"});
  EXPECT_EQ(rig_.Calls("net.RemoveUpStream:2"), std::vector<std::string>{"net.RemoveUpStream:2"});
  EXPECT_FALSE(engine().enableCustomVideoCaptureOn());
}

// The quality report counts capture figures only while the capture runs:
// each switch marks its stream's capture state.
TEST_F(QumoEngineCustomCaptureTest, SwitchesMarkTheCaptureStateForTheQualityReport) {
  auto key_points = ZoCKeyPointReportModule::getInstance();
  // The video flag and the stream type together pick the mark to read: 2 for the big stream, 7 for
  // the sub stream, 1 for audio.
  const struct {
    std::function<void(QumoEngine&, bool)> toggle;
    bool video;
    uint32_t stream_type;
  } cases[] = {
      {[](QumoEngine& e, bool on) { e.enableCustomVideoCapture(QumoVideoStreamTypeBig, on); }, true, 2},
      {[](QumoEngine& e, bool on) { e.enableCustomVideoCapture(QumoVideoStreamTypeSub, on); }, true, 7},
      {[](QumoEngine& e, bool on) { e.enableCustomAudioCapture(on); }, false, 1},
  };
  for (const auto& c : cases) {
    c.toggle(engine(), true);
    Settle(engine());
    EXPECT_EQ(key_points->LocalCaptureMarkForTesting(c.video, c.stream_type), 1u) << c.stream_type;
    c.toggle(engine(), false);
    Settle(engine());
    EXPECT_EQ(key_points->LocalCaptureMarkForTesting(c.video, c.stream_type), 0u) << c.stream_type;
  }
}

TEST_F(QumoEngineCustomCaptureTest, SubStreamSwitchOwnsTheSubUpStream) {
  // The audience role draws a warning but does not stop the start: capture 7 and up stream 7 both
  // come up.
  engine().setCurrentRole(QumoRoleAudience);
  engine().enableCustomVideoCapture(QumoVideoStreamTypeSub, true);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture7."), std::vector<std::string>{"capture7.startCustomCapture"});
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.AddUpStream:7"});
  EXPECT_EQ(delegate_->Calls(),
            std::vector<std::string>{"onWarning:6001:ignore start send sub custom video,for role audience"});
  EXPECT_EQ(rig_.Calls("capture2."), std::vector<std::string>{});

  rig_.calls->Clear();
  // The sub stream's own call works on the same switch, so it undoes what the overload with a
  // stream type turned on.
  engine().enableSubCustomVideoCapture(false);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture7."), std::vector<std::string>{"capture7.stopCustomCapture"});
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.RemoveUpStream:7"});
}

// Each bad frame: its line, and nothing delivered.
TEST_F(QumoEngineCustomCaptureTest, BadFramesAreRefusedWithTheirLine) {
  engine().enableCustomVideoCapture(true);
  Settle(engine());
  // Size and length fit NV12 here, 12 bytes for 4 x 2, so the buffer type alone is wrong: it names
  // a pixel buffer that was never set.
  auto noPixels = DataFrame(QumoVideoPixelFormat_NV12, 4, 2, 12);
  noPixels->bufferType = QumoVideoBufferType_PixelBuffer;
  auto unknownType = DataFrame(QumoVideoPixelFormat_NV12, 4, 2, 12);
  unknownType->bufferType = QumoVideoBufferType_Unknown;
  const std::vector<std::shared_ptr<QumoVideoFrame>> badFormat = {
      DataFrame(QumoVideoPixelFormat_Unknown, 4, 2, 12), DataFrame(QumoVideoPixelFormat_Texture_2D, 4, 2, 12)};
  // Some lengths miss by one byte, 11 for 12, or belong to the other layout: 32 bytes for I420 and
  // 12 for 32BGRA. The 8194-wide frame has its exact 32776 bytes, so its length is not the reason
  // it is refused.
  const std::vector<std::shared_ptr<QumoVideoFrame>> badFrame = {
      noPixels,
      unknownType,
      DataFrame(QumoVideoPixelFormat_NV12, 4, 2, 11),
      DataFrame(QumoVideoPixelFormat_I420, 4, 2, 32),
      DataFrame(QumoVideoPixelFormat_32BGRA, 4, 2, 12),
      // Odd sides of a 4:2:0 frame, though the length matches w*h*3/2.
      DataFrame(QumoVideoPixelFormat_I420, 3, 2, 9),
      DataFrame(QumoVideoPixelFormat_NV12, 0, 2, 0),
      DataFrame(QumoVideoPixelFormat_32BGRA, 8194, 1, 8194 * 4),
      // 65536 x 65536 wraps to 0 bytes in 32 bits.
      DataFrame(QumoVideoPixelFormat_32BGRA, 65536, 65536, 0),
  };
  LogCapture log;
  engine().sendCustomVideoData(nullptr);
  for (const auto& frame : badFormat) engine().sendCustomVideoData(frame);
  for (const auto& frame : badFrame) engine().sendCustomVideoData(frame);
  Settle(engine());
  const std::string supported = ". Only NV12 I420 32BGRA format is supported. self:" + Self();
  // Two lines carry format 0: one for the null frame and one for QumoVideoPixelFormat_Unknown.
  EXPECT_EQ(log.Count(kZoLogError, "input video pixel format error!! 0" + supported), 2);
  EXPECT_TRUE(log.Has(kZoLogError, "input video pixel format error!! 7" + supported));
  // badFrame still owns the frames, so each address is unique and ties a log line to one frame.
  for (const auto& frame : badFrame) {
    EXPECT_TRUE(log.Has(kZoLogError, "input video frame error!! " + test::PointerText(frame.get()) + " " +
                                         std::to_string(frame->bufferType) + " self:" + Self()));
  }
  EXPECT_EQ(rig_.Calls("capture2.sendVideoFrame"), std::vector<std::string>{});
}

TEST_F(QumoEngineCustomCaptureTest, FramesWaitForASwitchAndGoToTheNamedStream) {
  LogCapture log;
  // No switch is on yet, so the frame is dropped without a capture call and without an error line.
  engine().sendCustomVideoData(DataFrame(QumoVideoPixelFormat_NV12, 4, 2, 12));
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture"), std::vector<std::string>{});
  EXPECT_EQ(log.CountPrefix(kZoLogError, "input video"), 0);

  // Either switch opens both streams to frames.
  engine().enableSubCustomVideoCapture(true);
  Settle(engine());
  auto frame = DataFrame(QumoVideoPixelFormat_NV12, 4, 2, 12);
  // Both values must survive the trip: 1234 ends up as a presentation time of 1234/1000 s, and
  // rotation 3 as gravityAngel 3.
  frame->timestamp = 1234;
  frame->rotation = 3;
  // The same frame object goes to both streams; the call without a stream type is the big one's.
  engine().sendCustomVideoData(QumoVideoStreamTypeSub, frame);
  engine().sendCustomVideoData(frame);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture7.sendVideoFrame"), std::vector<std::string>{"capture7.sendVideoFrame:3,1234,3"});
  EXPECT_EQ(rig_.Calls("capture2.sendVideoFrame"), std::vector<std::string>{"capture2.sendVideoFrame:3,1234,3"});
  const auto sent = rig_.sub->SentFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].frame.isCustomData);
  EXPECT_EQ(sent[0].frame.gravityAngel, 3);
  ASSERT_NE(sent[0].sample, nullptr);
  EXPECT_EQ(sent[0].sample->GetPresentationTimeStamp().value, 1234);
  EXPECT_EQ(sent[0].sample->GetPresentationTimeStamp().timescale, 1000);
}

// A frame without a time stamp is presented at the engine's clock while its
// raw frame keeps 0; the first frame opens the rate window, later ones count.
TEST_F(QumoEngineCustomCaptureTest, DeliveredFramesAreStampedNumberedAndCounted) {
  engine().enableCustomVideoCapture(true);
  Settle(engine());
  // The clock is read on both sides of the sends, so the stamp each frame gets must lie between
  // the two readings.
  const uint64_t before = generatePts_ms();
  for (int i = 0; i < 3; ++i) {
    // Each frame has its own fill, 0x10, 0x11 or 0x12, which later proves the order of delivery.
    // The 16 bytes are 2 x 2 pixels of 4 bytes.
    auto frame = DataFrame(QumoVideoPixelFormat_32BGRA, 2, 2, 16, static_cast<uint8_t>(0x10 + i));
    // The recorded calls below end in 0, so a rotation of 5 is not passed on, unlike the 3 in the
    // test above.
    frame->rotation = 5;
    engine().sendCustomVideoData(frame);
  }
  Settle(engine());
  const uint64_t after = generatePts_ms();
  EXPECT_EQ(rig_.Calls("capture2.sendVideoFrame"),
            (std::vector<std::string>{"capture2.sendVideoFrame:3,0,0", "capture2.sendVideoFrame:3,0,0",
                                      "capture2.sendVideoFrame:4,0,0"}));
  EXPECT_EQ(engine().captureFrameCount(), 2u);
  EXPECT_NE(engine().lastCaptureCalculateTS(), 0u);
  const auto sent = rig_.camera->SentFrames();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_NE(sent[i].sample, nullptr);
    const int64_t pts = sent[i].sample->GetPresentationTimeStamp().value;
    EXPECT_GE(pts, static_cast<int64_t>(before));
    EXPECT_LE(pts, static_cast<int64_t>(after));
    const auto& pixels = sent[i].sample->GetImageBuffer();
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels->format(), platform::kPixelFormat_32BGRA);
    ZoCScopedPixelLock lock(pixels.get(), platform::kPixelBufferLock_ReadOnly);
    EXPECT_EQ(pixels->BaseAddressOfPlane(0)[0], 0x10 + i);
  }
}

// The application's pixel buffer is its own: what it draws after the call
// does not reach a frame still queued.
TEST_F(QumoEngineCustomCaptureTest, AQueuedPixelBufferFrameIsTheEnginesOwnCopy) {
  engine().enableCustomVideoCapture(true);
  Settle(engine());
  auto pixels = platform::PixelBuffer::Create(4, 2, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ASSERT_NE(pixels, nullptr);
  // Fills whole rows by their bytes per row, which may be more than the width, so any padding is
  // painted too.
  const auto paint = [&](uint8_t value) {
    ZoCScopedPixelLock lock(pixels.get(), 0);
    for (size_t plane = 0; plane < pixels->PlaneCount(); ++plane) {
      std::memset(pixels->BaseAddressOfPlane(plane), value,
                  pixels->BytesPerRowOfPlane(plane) * static_cast<size_t>(pixels->HeightOfPlane(plane)));
    }
  };
  paint(0x20);
  auto frame = std::make_shared<QumoVideoFrame>();
  frame->pixelFormat = QumoVideoPixelFormat_NV12;
  frame->bufferType = QumoVideoBufferType_PixelBuffer;
  // This is a raw pointer: pixels owns the buffer and must live through the call that sends the
  // frame.
  frame->pixelBuffer = pixels.get();
  {
    // With the queue held, the repaint and the reset below both come before the engine handles the
    // frame. Only a copy taken inside sendCustomVideoData can still show 0x20.
    QueueGate gate(engine());
    engine().sendCustomVideoData(frame);
    paint(0x90);
    // From here on the test no longer owns what frame->pixelBuffer points at, so nothing may read
    // through it again.
    pixels.reset();
  }
  Settle(engine());
  const auto sent = rig_.camera->SentFrames();
  ASSERT_EQ(sent.size(), 1u);
  const auto& copy = sent[0].sample->GetImageBuffer();
  ASSERT_NE(copy, nullptr);
  ZoCScopedPixelLock lock(copy.get(), platform::kPixelBufferLock_ReadOnly);
  // Both planes are checked, since a copy of the first one alone would leave the chroma wrong.
  EXPECT_EQ(copy->BaseAddressOfPlane(0)[0], 0x20);
  EXPECT_EQ(copy->BaseAddressOfPlane(1)[0], 0x20);
}

TEST_F(QumoEngineCustomCaptureTest, CustomAudioAsAudienceIsWarnedAndStillPublished) {
  engine().setCurrentRole(QumoRoleAudience);
  engine().enableCustomAudioCapture(true);
  // The repeat changes nothing: the lists below hold one warning and one start.
  engine().enableCustomAudioCapture(true);
  Settle(engine());
  EXPECT_EQ(delegate_->Calls(),
            std::vector<std::string>{"onWarning:6001:ignore start send custom audio,for role audience"});
  // The order in this list counts: the capture is told about custom audio before recording starts,
  // and when switching off it is told before recording stops.
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.setEnableCustomAudioCapture:YES", "capture2.startAudioRecord"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.AddUpStream:1", "net.SetAudioEncodeConfig"}));
  EXPECT_TRUE(engine().enableCustomAudioCaptureOn());

  rig_.calls->Clear();
  engine().enableCustomAudioCapture(false);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.setEnableCustomAudioCapture:NO", "capture2.stopAudioRecord"}));
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.RemoveUpStream:1"});
}

// The caller's samples are only valid during its call: a frame still queued
// carries the engine's copy.
TEST_F(QumoEngineCustomCaptureTest, QueuedExternalAudioHoldsItsOwnBytes) {
  // The first flag publishes the mix and the second plays it locally, so this run only publishes.
  engine().enableMixExternalAudioFrame(true, false);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.AddUpStream:1", "net.SetAudioEncodeConfig"}));
  ASSERT_EQ(engine().externalAudioStream(), external_);
  ASSERT_TRUE(external_->IsPublishEnabled());

  // 960 mono samples are 20 ms at 48 kHz, or 1920 bytes.
  std::vector<int16_t> samples(960, 700);
  QumoAudioFrame frame;
  frame.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
  frame.sampleRate = 48000;
  frame.channels = 1;
  {
    // The gate keeps the frame queued while the samples are overwritten, so a frame that merely
    // pointed at them would read back as -1 instead of 700.
    QueueGate gate(engine());
    engine().mixExternalAudioFrame(frame);
    std::fill(samples.begin(), samples.end(), int16_t{-1});
  }
  Settle(engine());
  // Asks for the same shape as was put in, 48000 * 20 / 1000 = 960 samples, so one read returns
  // the whole frame and can be compared sample by sample.
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 1;
  format.bits = 16;
  format.frame_size_ms = 20;
  std::vector<int16_t> read;
  external_->publish_track()->ReadData(format, [&](AudioFrame* block) { read = audio::testing_pcm::SamplesOf(*block); });
  EXPECT_EQ(read, std::vector<int16_t>(960, 700));

  LogCapture log;
  rig_.calls->Clear();
  // The first call switches publishing off; the second finds nothing to change and gives the
  // single unchange line, with no second RemoveUpStream.
  engine().enableMixExternalAudioFrame(false, false);
  engine().enableMixExternalAudioFrame(false, false);
  Settle(engine());
  EXPECT_FALSE(external_->IsPublishEnabled());
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.RemoveUpStream:1"});
  EXPECT_EQ(rig_.Calls("capture2."), std::vector<std::string>{"capture2.stopAudioRecord"});
  EXPECT_EQ(log.Matching("enableMixExternalAudioFrame unchange. ignore!!!").size(), 1u);
}

// The engine's device, silent, whose microphone the test drives.
class MicDevice : public testkit::SilentDevice {
 public:
  // Keeps the callback so the test can feed it. It is weak, so the device does not prolong the
  // callback's life and each use has to lock it first.
  void SetDataCaptureCallback(std::weak_ptr<audio::AudioDeviceCapCallback> callback) override { mic = callback; }
  std::weak_ptr<audio::AudioDeviceCapCallback> mic;
};

// The composition's own external-audio stream, the real camera module and an
// audio engine on a silent device: what the application mixes in is played
// and is in the Opus packets handed to the room core's audio up stream.
class QumoEngineExternalAudioTest : public test::TestWithHome {
 protected:
  static constexpr int32_t kRate = 48000;

  void SetUp() override {
    mirel::monitor::ResetForTesting();
    platform::DispatchQueue::DrainMainQueue();
    // Network calls stay recorded, while the audio engine, the capture and the external-audio
    // stream are replaced below. The captures are built on the same audio_ that the engine gets,
    // so mixing, playout and encoding meet in one audio engine.
    QumoEngineServices services = testkit::RecordingServicesWithNetwork(calls_, network_);
    services.audio_engine = [audio = audio_] { return audio; };
    services.make_capture = [audio = audio_](int32_t type) -> std::shared_ptr<ZoICaptureAndEnc> {
      return std::make_shared<QumoCaptureAndEncAdapter>(ZoCCaptureAndEnc::initWithStreamType(type, audio));
    };
    // Only this factory is taken from the default services, so the engine makes the external
    // stream itself instead of being given one.
    services.make_external_audio = MakeEngineServices().make_external_audio;
    engine_ = QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
    Settle(*engine_);
  }
  void TearDown() override {
    // engine_ is null when an assertion ended SetUp early; TearDown runs all the same.
    if (!engine_) return;
    engine_->enableMixExternalAudioFrame(false, false);
    // The capture is stopped on the engine queue, after the mixing has been switched off; Settle
    // then waits for this before the engine is released.
    engine_->asyncRun([](QumoEngine& e) {
      if (e.capture()) e.capture()->stop();
    });
    Settle(*engine_);
    EXPECT_TRUE(testkit::ReleaseAndAwaitEnd(engine_));
  }
  // 20 ms of the application's audio, then 20 ms of the silent microphone,
  // which drives the local stream's mixing and encoding.
  void Step(const std::vector<int16_t>& external) {
    QumoAudioFrame frame;
    frame.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(external.data()), external.size() * 2);
    frame.sampleRate = kRate;
    frame.channels = 1;
    engine_->mixExternalAudioFrame(frame);
    // The external frame has to be in the stream before the microphone blocks below trigger
    // mixing, or this step would mix without it.
    Settle(*engine_);
    auto mic = device_.mic.lock();
    ASSERT_NE(mic, nullptr);
    // Two 10 ms blocks of 480 zero samples match the 20 ms of external audio, so both inputs keep
    // the same pace and any tone that is encoded comes from the application.
    for (int i = 0; i < 2; ++i) mic->OnCaptureData(audio::testing_pcm::ConstantS16(kRate, 1, 10, 0).get());
    // Waits for the local stream's loop, so that this step's packets have reached the sink when
    // Step returns.
    if (auto loop = audio_->GetLocalStream()->message_looper()) {
      ASSERT_TRUE(test::SyncLoop(*loop));
    }
  }
  // One 10 ms pull of the playout, 48 kHz stereo; its left channel.
  std::vector<int16_t> PullPlayoutLeft() {
    // 480 samples for each of 2 channels make 960 values, or 1920 bytes. Without a play callback
    // the buffer stays zero and the result is silence.
    std::vector<int16_t> out(960, 0);
    AudioFrame frame;
    frame.SetBuffer(reinterpret_cast<uint8_t*>(out.data()), 1920, false);
    frame.sample_rate = kRate;
    frame.channels = 2;
    frame.bits = 16;
    frame.frame_size_ms = 10;
    frame.samples_per_channel = 480;
    if (auto play = device_.play_cb.lock()) play->OnGetDataToPlay(&frame);
    std::vector<int16_t> left;
    for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
    return left;
  }
  // The Opus media packets the up stream's sink got, decoded.
  std::vector<int16_t> DecodedMedia() {
    int error = 0;
    // One decoder serves the packets in order, because Opus carries state from one packet to the
    // next.
    OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<int16_t> decoded;
    for (const auto& packet : sink_.packets()) {
      if (packet.frame_type != 1u) continue;
      audio::UlvoAudioHeaderReader header;
      if (audio::UlvoAudioHeaderReader::Parse(packet.payload.cdata(), static_cast<int32_t>(packet.payload.size()),
                                              &header) != 0) {
        ADD_FAILURE() << "a packet without its header";
        continue;
      }
      const uint8_t* payload = nullptr;
      int32_t len = 0;
      if (header.NextPayload(&payload, &len) != 0) continue;
      // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be, so a valid packet
      // fits.
      std::vector<int16_t> pcm(5760);
      const int samples = opus_decode(decoder, payload, len, pcm.data(), static_cast<int>(pcm.size()), 0);
      EXPECT_GT(samples, 0);
      // opus_decode returns a negative code on error, which must not be used as a length.
      if (samples > 0) decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + samples);
    }
    // Nothing above leaves the function early, since EXPECT and ADD_FAILURE only record a failure;
    // a new return would have to free the decoder too.
    opus_decoder_destroy(decoder);
    return decoded;
  }

  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<testkit::RecordingNetwork> network_ = std::make_shared<testkit::RecordingNetwork>(calls_);
  audio::testing_sink::RecordingAudioSink sink_;
  // The audio engine is given a plain pointer to this device, so the device is declared first and
  // outlives it; engine_, declared last, is destroyed before both.
  MicDevice device_;
  std::shared_ptr<audio::AudioEngine> audio_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(QumoEngineExternalAudioTest, MixedAudioIsPlayedAndPublishedOverTheEnginesAudioEngine) {
  // Without a registered sink the packet list would stay empty, and the last check, that the
  // packet count does not grow, would pass for nothing.
  ASSERT_TRUE(sink_.registered());
  engine_->enableMixExternalAudioFrame(true, true);
  Settle(*engine_);
  ASSERT_NE(engine_->externalAudioStream(), nullptr) << "made on the first switch";
  EXPECT_TRUE(audio_->is_local_audio_started()) << "publishing alone starts the local audio";
  EXPECT_TRUE(device_.playing);

  // 400 ms of a 440 Hz tone; the playout is pulled as the device would.
  const auto tone = test::SineS16(kRate, 1, 440.0, 8000, kRate * 2 / 5);
  // Feeds the 19200 samples in 20 steps of 960 and pulls two blocks of 480 after each, so what is
  // played keeps pace with what is fed.
  const auto play_tone = [&] {
    std::vector<int16_t> played;
    for (size_t at = 0; at + 960 <= tone.size(); at += 960) {
      Step(std::vector<int16_t>(tone.begin() + static_cast<std::ptrdiff_t>(at),
                                tone.begin() + static_cast<std::ptrdiff_t>(at + 960)));
      for (int i = 0; i < 2; ++i) {
        const auto left = PullPlayoutLeft();
        played.insert(played.end(), left.begin(), left.end());
      }
    }
    return played;
  };
  // The tone is found in `heard`, clearly.
  const auto expect_tone = [&](const std::vector<int16_t>& heard, size_t skip, double min_snr_db) {
    // Compares 4800 samples, 100 ms, taken from 1920 samples into the tone. The delay of the path
    // is not known beforehand, so the best lag is looked for first and the ratio is then measured
    // at that offset.
    const size_t n = 4800;
    ASSERT_GE(heard.size(), skip + n);
    const int32_t lag = test::BestLag(tone.data() + 2 * 960, n, heard.data() + skip, heard.size() - skip, 4 * 960);
    // SnrDb gets bare pointers, so this check keeps it from reading beyond the end of heard.
    ASSERT_LE(skip + static_cast<size_t>(lag) + n, heard.size());
    EXPECT_GT(test::SnrDb(tone.data() + 2 * 960, heard.data() + skip + lag, n), min_snr_db);
  };
  // This has to run before the packets are decoded, as its steps are what produce them.
  const auto played = play_tone();

  const auto decoded = DecodedMedia();
  // Half of 19200 is 9600 samples, which also covers the 960 + 4800 that the next check needs.
  EXPECT_GE(decoded.size(), tone.size() / 2) << "most of the tone was encoded";
  // Past the codec's start, the packets carry the tone.
  expect_tone(decoded, 960, 10.0);
  // Playout is checked from its first sample and against a stricter limit, 20 dB instead of 10, as
  // the packets went through a lossy codec.
  expect_tone(played, 0, 20.0);

  // Publishing off: the up stream goes and nothing more is encoded, while
  // the tone is still played.
  engine_->enableMixExternalAudioFrame(false, true);
  Settle(*engine_);
  EXPECT_FALSE(audio_->is_local_audio_started());
  EXPECT_EQ(calls_->StartingWith("net.RemoveUpStream:1").size(), 1u);
  // The count is taken after Settle, when publishing is already off. play_tone still feeds the
  // microphone, so an encoder left running would add packets.
  const size_t before = sink_.packets().size();
  expect_tone(play_tone(), 0, 20.0);
  EXPECT_EQ(sink_.packets().size(), before);
}

}  // namespace qumo_engine_custom_capture_test
}  // namespace zomirel::api
