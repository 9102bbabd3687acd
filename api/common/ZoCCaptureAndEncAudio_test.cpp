/*
 * Drives the capture module's audio path through a real engine and checks what arrives at the
 * delegates, the network sink and a recorded file. The first fixture pushes application PCM in on
 * the test's thread and reads the blocks back from a recording delegate; encoded frames come from
 * the local stream's loop, which must be synchronised before they are counted. The silence tests
 * move a fake clock and then drain the dispatch queues, in that order. The microphone fixture
 * steps virtual hardware in 10 ms cycles and judges the recording by pitch and level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoReplayKitMixer.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/testing/RecordingAudioSink.h"
#include "basic/utils/zog_time_util.h"
#include "platform/DispatchQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainQueueDrain.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_audio_test {

using namespace testkit;

// What a test needs to count and date a block. The samples are not kept, since the callback's
// pointer is only lent.
struct PcmBlock {
  size_t size;
  uint64_t timeStamp;
  int32_t sampleRate;
  int32_t channels;
};

class RecordingCustomDelegate : public ZoICustomPreprocessDelegate {
 public:
  void onRecordRawPcmData(const uint8_t*, size_t size, uint64_t timeStampMs, int32_t sampleRate, int32_t channels,
                          bool) override {
    {
      // The lock ends before Notify, so a woken waiter can call Raw() without blocking on this
      // thread.
      std::lock_guard<std::mutex> lock(mutex);
      raw.push_back({size, timeStampMs, sampleRate, channels});
    }
    rawCount.Notify();
  }
  // Returns a copy, so a test can index it while callbacks go on appending.
  std::vector<PcmBlock> Raw() {
    std::lock_guard<std::mutex> lock(mutex);
    return raw;
  }
  std::mutex mutex;
  std::vector<PcmBlock> raw;
  test::EventCounter rawCount;
};

// Notes the codec of each encoded frame. Tests use the counter, which needs no lock on their side
// and keeps growing across restarts of the stream.
class AudioRecordingDelegate : public RecordingModuleDelegate {
 public:
  void onEncAudio(AudioFrame* frame) override {
    {
      std::lock_guard<std::mutex> lock(audioMutex);
      encodedAudio.push_back(frame->codec_format);
    }
    encodedCount.Notify();
  }
  std::mutex audioMutex;
  std::vector<int32_t> encodedAudio;
  test::EventCounter encodedCount;
};

// Builds a sample of the given byte length, filled with 1. It starts from the mixer's output
// description and changes only rate and channels. The presentation time does not show in the
// recorded time stamps, because the module dates blocks from the clock.
std::shared_ptr<platform::SampleBuffer> PcmSample(size_t bytes, int64_t ptsMs = 0, double rate = 44100,
                                                  uint32_t channels = 1) {
  platform::AudioStreamBasicDescription asbd = ZoReplayKitMixer::OutputDescription();
  asbd.sample_rate = rate;
  asbd.channels_per_frame = channels;
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(ptsMs, 1000);
  return platform::SampleBuffer::CreateWithBlockBuffer(
      platform::BlockBuffer::CreateOwning(std::vector<uint8_t>(bytes, 1)), platform::FormatDescription::CreateForAudio(asbd),
      timing);
}

class CaptureAndEncAudioTest : public CaptureAndEncFixture {
 protected:
  void SetUp() override {
    CaptureAndEncFixture::SetUp();
    module_->setCustomPreprocessDelegate(custom_);
  }
  void TearDown() override {
    // Application capture ends while the module and engine still exist; the base fixture is taken
    // down afterwards.
    module_->stopCustomCapture();
    CaptureAndEncFixture::TearDown();
  }
  // Application PCM in place of the microphone, published.
  void StartCustomAudio(int32_t format) {
    // Format and custom mode come before the start, because startLocalAudio reads both once when
    // it fills the start parameters. A later change would not reach the running stream from there.
    module_->setAudioFormat(format);
    module_->setEnableCustomAudioCapture(true);
    module_->startAudioRecord();
    ASSERT_EQ(module_->startCustomCapture(), 0);
    // The callbacks are installed on the stream's own loop.
    SyncLocalStream();
  }

  // Everything handed to the engine's local stream so far has been encoded
  // and delivered.
  void SyncLocalStream() {
    // A stream without a loop has nothing queued, so there is nothing to wait for.
    if (auto loop = engine_->GetLocalStream()->message_looper()) {
      ASSERT_TRUE(test::SyncLoop(*loop));
    }
  }

  std::shared_ptr<RecordingCustomDelegate> custom_ = std::make_shared<RecordingCustomDelegate>();
};

TEST_F(CaptureAndEncAudioTest, CustomPcmTakesWholeBlocksInCustomModeOnly) {
  std::vector<uint8_t> pcm(4096, 0);
  {
    test::LogCapture log;
    // 2048 passes the length check, so this refusal can only come from the mode check behind it.
    EXPECT_FALSE(module_->sendCustomPCMData(pcm.data(), 2048));
    EXPECT_TRUE(log.Contains("sendCustomPCMData failed with invalid mode type for send custom data"));
  }
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatOpus);
  // The lengths around the two accepted sizes: half a block, a value between them, and nothing at
  // all. Each refusal must also name its length in the log.
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {{2048, true}, {4096, true}, {1024, false}, {3000, false}, {0, false}};
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(module_->sendCustomPCMData(pcm.data(), c.length, 1234, 44100, 1), c.accepted) << c.length;
    const std::string refusal = "sendCustomPCMData failed with invalid data len, only support [2048 or 4096], cur[" +
                                std::to_string(c.length) + "]";
    EXPECT_EQ(log.Contains(refusal), !c.accepted) << c.length;
  }
  const auto raw = custom_->Raw();
  // Read without waiting: the raw callback has run by the time sendCustomPCMData returns. Two of
  // the five rows are accepted.
  ASSERT_EQ(raw.size(), 2u) << "the accepted blocks reach the engine's raw-capture callback";
  EXPECT_EQ(raw[0].size, 2048u);
  EXPECT_EQ(raw[1].size, 4096u);
  EXPECT_EQ(raw[0].timeStamp, 1234u);
  EXPECT_EQ(raw[0].sampleRate, 44100);
}

TEST_F(CaptureAndEncAudioTest, SampleBuffersAreCutIntoBlocksAndTheRemainderKept) {
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatOpus);
  ASSERT_TRUE(module_->hasCustomAudioBuffer());
  // The exact comparisons below need the clock to stand still between this reading and the one
  // inside sendAudioSampleBuffer.
  const uint64_t t0 = generatePts_ms();
  // 4100 = 2 x 2048 + 4.
  module_->sendAudioSampleBuffer(PcmSample(4100));
  auto raw = custom_->Raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].size, 2048u);
  EXPECT_EQ(raw[0].timeStamp, t0);
  // 1000 / (44100 / 1024) is 23.2, cut to 23.
  EXPECT_EQ(raw[1].timeStamp, t0 + 23) << "1024 samples at 44.1 kHz later";
  EXPECT_EQ(module_->customAudioBufferOffset(), 4);

  // 2044 more complete a block that starts with the 4 kept bytes.
  module_->sendAudioSampleBuffer(PcmSample(2044));
  EXPECT_EQ(custom_->Raw().size(), 3u);
  EXPECT_EQ(module_->customAudioBufferOffset(), 0);

  // Bad input: empty data is logged, an overflow dropped whole, a picture
  // (no data buffer) ignored.
  test::LogCapture log;
  module_->sendAudioSampleBuffer(PcmSample(0));
  EXPECT_TRUE(log.Contains("no audio data"));
  // Leaves 1000 bytes in the buffer, so that the next sample, as large as the whole buffer, cannot
  // fit and the kept bytes can be checked afterwards.
  module_->sendAudioSampleBuffer(PcmSample(1000));
  module_->sendAudioSampleBuffer(PcmSample(ZoCCaptureAndEnc::kCustomAudioBufferBytes));
  EXPECT_TRUE(log.Contains("Buffer size over 480000, 1000"));
  EXPECT_EQ(module_->customAudioBufferOffset(), 1000);
  module_->sendAudioSampleBuffer(GreySample(16, 16, platform::kPixelFormat_420YpCbCr8PlanarFullRange));
  module_->sendAudioSampleBuffer(nullptr);
  EXPECT_EQ(custom_->Raw().size(), 3u);

  // After the end of application capture the buffer is gone, and a late
  // sample buffer is dropped instead of written into freed memory.
  module_->stopCustomCapture();
  EXPECT_FALSE(module_->hasCustomAudioBuffer());
  module_->sendAudioSampleBuffer(PcmSample(2048));
  EXPECT_EQ(custom_->Raw().size(), 3u);
}

TEST_F(CaptureAndEncAudioTest, OpusReachesTheNetworkSinkAndAacOnlyTheDelegate) {
  auto delegate = std::make_shared<AudioRecordingDelegate>();
  module_->setDelegate(delegate);
  audio::testing_sink::RecordingAudioSink network;
  ASSERT_TRUE(network.registered());
  std::vector<uint8_t> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);

  // AAC first, on an engine whose local stream still has its own default
  // route to the network: the module replaces it.
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatAAC);
  // 12 blocks of 2048 mono samples are 24576 samples, about half a second at 48 kHz. That is far
  // more than three frames need, and the check is a lower bound because an encoder may hold
  // samples back.
  for (int i = 0; i < 12; ++i) module_->sendCustomPCMData(block.data(), 4096, 2000 + 40 * i, 48000, 1);
  SyncLocalStream();
  EXPECT_GE(delegate->encodedCount.count(), 3) << "the delegate gets onEncAudio";
  EXPECT_TRUE(network.packets().empty()) << "no AAC frame reaches the network";
  module_->stopAudioRecord();
  module_->stopCustomCapture();
  // Lets AAC frames still under way be delivered now, so that they are not counted as Opus frames
  // after `before` is read.
  SyncLocalStream();

  const int64_t before = delegate->encodedCount.count();
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatOpus);
  for (int i = 0; i < 12; ++i) module_->sendCustomPCMData(block.data(), 4096, 1000 + 40 * i, 48000, 1);
  SyncLocalStream();
  EXPECT_GE(delegate->encodedCount.count(), before + 3);
  const auto packets = network.packets();
  EXPECT_GE(packets.size(), 3u) << "Opus frames reach the sink through the module's packed-frame callback";
  // front() on an empty vector is undefined, so the test must stop here and not merely report.
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().frame_type, 1u);
  module_->stopAudioRecord();
  SyncLocalStream();
}

TEST_F(CaptureAndEncAudioTest, ThePacketCarriesTheFramesFieldsAndAPrivateCopy) {
  audio::testing_sink::RecordingAudioSink network;
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  AudioFrame frame;
  frame.SetBuffer(bytes, sizeof bytes, false);
  frame.timestamp_ms = 777;
  frame.seq_number = 42;
  frame.frame_type = 2;
  module_->audioEncodedUlvoCallback()->OnAudioFrame(frame);
  // Changed after the callback has returned: a payload that only pointed at this array would now
  // read 99.
  bytes[0] = 99;
  const auto packets = network.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].timestamp, 777u);
  EXPECT_EQ(packets[0].sequence_number, 42u);
  EXPECT_EQ(packets[0].frame_type, 2u);
  ASSERT_EQ(packets[0].payload.size(), 6u);
  EXPECT_EQ(packets[0].payload.cdata()[0], 1) << "a copy, not the frame's bytes";

  // A callback whose module is gone does nothing.
  auto callback = module_->audioEncodedUlvoCallback();
  module_.reset();
  callback->OnAudioFrame(frame);
  EXPECT_EQ(network.packets().size(), 1u);
  // A new module, because TearDown calls stopCustomCapture on module_ and would otherwise go
  // through a null pointer.
  module_ = ZoCCaptureAndEnc::initWithStreamType(kMain, engine_);
}

TEST_F(CaptureAndEncAudioTest, MutedApplicationAudioFlowsAsSilence) {
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatOpus);
  module_->replayMixer()->setStartTime(platform::MediaTime::Make(0, 1000));
  module_->setCustomAudioMuted(true);
  auto global = platform::DispatchQueue::GetGlobalQueue(0);
  // The empty task acts as a barrier: silence work already on the global queue has run when Sync
  // returns.
  global->Sync([] {});
  for (int i = 0; i < 43; ++i) {
    clock_.SetMonotonicNanos(clock_.MonotonicNanos() + ZoReplayKitMixer::kSilenceIntervalNs);
    global->Sync([] {});
  }
  // One block at once when the mute begins, then one for each of the 43 intervals.
  EXPECT_EQ(custom_->Raw().size(), 44u) << "about 43 blocks a second";
  // Application buffers while muted do not end the silence.
  module_->sendAudioSampleBuffer(PcmSample(2048), ZoReplayKitMixer::kTypeApplication);
  // The muted overload returns before it reaches resume(), so the mixer is still paused.
  EXPECT_TRUE(module_->replayMixer()->isPaused());

  module_->setCustomAudioMuted(false);
  EXPECT_FALSE(module_->replayMixer()->isPaused());
  const size_t before = custom_->Raw().size();
  // One more interval passes after the unmute. A timer still running would add a block here.
  clock_.SetMonotonicNanos(clock_.MonotonicNanos() + ZoReplayKitMixer::kSilenceIntervalNs);
  global->Sync([] {});
  EXPECT_EQ(custom_->Raw().size(), before);
}

TEST_F(CaptureAndEncAudioTest, ApplicationAudioThatStopsTurnsIntoSilenceAfterOneSecond) {
  StartCustomAudio(ZoCCaptureAndEnc::kAudioFormatOpus);
  module_->replayMixer()->setStartTime(platform::MediaTime::Make(0, 1000));
  auto sample = PcmSample(2048);
  module_->sendAudioSampleBuffer(sample, ZoReplayKitMixer::kTypeApplication);
  ASSERT_EQ(custom_->Raw().size(), 1u);
  // The send only queued the task that arms the silence timer. It has to run before the clock
  // moves, or the second would be counted from too late a start.
  ASSERT_TRUE(test::DrainMainQueueUntil([] { return platform::DispatchQueue::DrainMainQueue() == 0; }));
  EXPECT_FALSE(module_->replayMixer()->isPaused());
  clock_.AdvanceMs(1000);
  // The pause happens on the main queue, the silence block on the global queue, so both are waited
  // for in turn.
  ASSERT_TRUE(test::DrainMainQueueUntil([this] { return module_->replayMixer()->isPaused(); }));
  platform::DispatchQueue::GetGlobalQueue(0)->Sync([] {});
  EXPECT_EQ(custom_->Raw().size(), 2u) << "the first silence block at once";

  // The buffer that ends the silence is mixed, not dropped.
  module_->sendAudioSampleBuffer(PcmSample(2048, 2000), ZoReplayKitMixer::kTypeApplication);
  EXPECT_FALSE(module_->replayMixer()->isPaused());
  // A lower bound: the silence block and the mixed buffer are what matters, not how many more may
  // follow.
  EXPECT_GE(custom_->Raw().size(), 3u);
}

// The module on the engine that drives the process's device, with the
// microphone on virtual hardware whose clock moves only when told.
class CaptureAndEncMicrophoneTest : public audio::device_testing::VirtualHardwareTest {
 protected:
  // Member initialisers run before this body, so engine_ and module_ already exist when the shared
  // device is reset.
  CaptureAndEncMicrophoneTest() { audio::ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting(); }
  ~CaptureAndEncMicrophoneTest() override {
    // Order matters: recording stops, the device settles, the module goes, and the local stream's
    // loop is emptied while its engine is still there. The shared device is reset last, so the
    // next test starts with a new one.
    module_->stopAudioRecord();
    EXPECT_TRUE(Idle());
    module_.reset();
    if (auto loop = engine_->GetLocalStream()->message_looper()) {
      EXPECT_TRUE(test::SyncLoop(*loop));
    }
    engine_.reset();
    audio::ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting();
  }
  bool Idle() {
    auto impl = audio::ZoCAudioDeviceAppleImpl::sharedInstance();
    // No shared device means no work outstanding, which counts as idle.
    return !impl || impl->WaitUntilIdle();
  }
  // Runs the devices `cycles` x 10 ms, each cycle's capture through the
  // local stream before the next.
  void Run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      ASSERT_TRUE(backend_->AdvanceCycles(1));
      ASSERT_TRUE(Idle());
      ASSERT_TRUE(test::SyncLoop(*engine_->GetLocalStream()->message_looper()));
    }
  }
  void Hear(double hz) {
    ASSERT_TRUE(backend_->SetInputSignal(devices_.built_in_microphone, platform::audiohw::MakeToneSignal(hz, 0.25f)));
  }

  // Held still, so that the device's capture guard never steps in.
  test::FakeClock clock_;
  // Declared before module_, whose initialiser takes it.
  std::shared_ptr<audio::AudioEngine> engine_ = audio::AudioEngine::Create();
  std::shared_ptr<ZoCCaptureAndEnc> module_ = ZoCCaptureAndEnc::initWithStreamType(2, engine_);
};

// Zero crossings and level of 20 ms of 48 kHz audio.
struct Window {
  int crossings;
  double rms;
};

std::vector<Window> Windows(const std::vector<int16_t>& samples) {
  constexpr size_t kLength = 48 * 20;
  std::vector<Window> windows;
  // Starts at 1 because each sample is compared with the one before it. Windows are 960 samples
  // long, and an incomplete one at the end is left out.
  for (size_t at = 1; at + kLength <= samples.size(); at += kLength) {
    Window w{0, 0};
    for (size_t i = at; i < at + kLength; ++i) {
      // Zero counts as positive, so digital silence has no crossings.
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++w.crossings;
      w.rms += static_cast<double>(samples[i]) * samples[i];
    }
    w.rms = std::sqrt(w.rms / kLength);
    windows.push_back(w);
  }
  return windows;
}

// What the microphone hears while the recording is paused never reaches the
// recorded file; what it hears after the resume does.
TEST_F(CaptureAndEncMicrophoneTest, APausedRecordingHoldsNothingOfThePausedSpan) {
  // Soft processing is off so that the tones keep their pitch and level; the rms check at the end
  // depends on it.
  engine_->SetSoftAEC(0);
  engine_->SetSoftANS(0);
  engine_->SetSoftAGC(0);
  module_->setAudioFormat(ZoCCaptureAndEnc::kAudioFormatOpus);
  Hear(440);
  module_->startAudioRecord();
  ASSERT_TRUE(Idle());
  audio::AudioFileWriteParams record;
  record.path = home_.root() + "/recordings/paused.wav";
  ASSERT_EQ(engine_->StartAudioFileDumping(record), 0);
  Run(50);

  module_->pauseRecord();
  ASSERT_TRUE(Idle());
  // The tone changes only once the pause has settled. Changed earlier, 1000 Hz could be captured
  // legitimately and the test would fail for the wrong reason.
  Hear(1000);
  Run(50);

  module_->resumeRecord();
  ASSERT_TRUE(Idle());
  // The hardware clock has not moved since the resume, so no cycle captures 1000 Hz before the
  // tone changes.
  Hear(660);
  Run(50);
  engine_->StopAudioFileDumping();
  // The file is written on its own loop, so it is read only after that loop has caught up.
  ASSERT_TRUE(test::SyncLoop(*engine_->audio_file_write_stream()->message_loop()));

  const std::string file = test::ReadFile(record.path);
  ASSERT_GT(file.size(), 44u);
  // 44 bytes is the plain WAV header; what follows is taken as 16-bit mono samples, two bytes
  // each.
  std::vector<int16_t> samples((file.size() - 44) / 2);
  std::memcpy(samples.data(), file.data() + 44, samples.size() * 2);
  const std::vector<Window> windows = Windows(samples);
  ASSERT_GE(windows.size(), 40u);
  // 20 ms of a tone at f Hz crosses zero f / 25 times: 17.6 at 440 Hz, 26.4
  // at 660 Hz, 40 at 1000 Hz. No audible window is at the paused span's pitch.
  constexpr double kAudible = 1000;
  size_t first = 0, second = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i * 20);
    // Quiet windows, such as silence, have no meaningful pitch and are skipped.
    if (windows[i].rms < kAudible) continue;
    // 34 lies between the 26.4 crossings of the last tone and the 40 of the paused one.
    EXPECT_LT(windows[i].crossings, 34) << "the paused span's tone, rms " << windows[i].rms;
    if (std::abs(windows[i].crossings - 18) <= 2) ++first;
    if (std::abs(windows[i].crossings - 26) <= 2) ++second;
  }
  // Before the pause: 440 Hz; after the resume, to the end: 660 Hz at the
  // microphone's level.
  EXPECT_GE(first, 10u);
  EXPECT_GE(second, 10u);
  // The last 100 ms. At least 40 windows were asserted above, so the unsigned subtraction cannot
  // wrap.
  for (size_t i = windows.size() - 5; i < windows.size(); ++i) {
    SCOPED_TRACE(i * 20);
    EXPECT_NEAR(windows[i].crossings, 26.4, 2);
    // A sine of amplitude 0.25 has an rms of 0.25 x 32768 / 1.414, about 5793, far above the
    // audible limit of 1000.
    EXPECT_NEAR(windows[i].rms, 0.25 * 32768 / std::sqrt(2.0), 2000);
  }
}

}  // namespace zo_c_capture_and_enc_audio_test
}  // namespace zomirel::api
