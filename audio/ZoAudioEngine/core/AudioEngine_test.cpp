#include "audio/ZoAudioEngine/core/AudioEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/testing/RecordingAudioSink.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "basic/module/ZoCEventRecorder.h"
#include "platform/ThreadReaper.h"
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadsNamed.h"

namespace zomirel::audio {
namespace audio_engine_test {

// The device as the engine drives it, recorded; nothing is played.
class RecordingDevice : public AudioDevice {
 public:
  void SetDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) override { capture_cb = callback; }
  void SetDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) override { play_cb = callback; }
  void StartCapture(int32_t rate, int32_t channels) override {
    capturing = true;
    capture_format = {rate, channels};
    ++capture_starts;
  }
  void StopCapture() override { capturing = false; }
  void PauseCapture() override {}
  void ResumeCapture() override {}
  void StartPlay() override {
    playing = true;
    ++play_starts;
  }
  void StopPlay() override {
    playing = false;
    ++play_stops;
  }
  bool IsPlayStarted() override { return playing; }
  bool IsCaptureStarted() override { return capturing; }
  void EnableSoftAEC(int32_t) override {}
  void EnableSoftAGC(int32_t) override {}
  void EnableSoftANS(int32_t) override {}
  void EnableSync3A(bool enable) override { sync3a.push_back(enable); }
  void SetPlayRoute(int32_t route) override { routes.push_back(route); }
  void SetSystemVolumeType(int32_t) override {}
  int32_t GetActivePlayDeviceState() override { return play_device_state; }
  void SetRemotePlaySourceNumber(int32_t count) override { source_numbers.push_back(count); }
  void Clean() override {}
  std::unique_ptr<StatusBucket> GetStatus(int32_t) override { return nullptr; }
  void StartSystemAudioLoopback(const std::string&) override { loopback_running = true; }
  void StopSystemAudioLoopback() override { loopback_running = false; }
  void NotifyAudioPluginInstallStatus(int32_t) override {}
  void SetSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) override {
    loopback_cb = callback;
  }

  std::weak_ptr<AudioDeviceCapCallback> capture_cb;
  std::weak_ptr<AudioDevicePlayCallback> play_cb;
  std::weak_ptr<AudioDeviceCapCallback> loopback_cb;
  bool loopback_running = false;
  bool capturing = false;
  bool playing = false;
  int capture_starts = 0, play_starts = 0, play_stops = 0;
  std::pair<int32_t, int32_t> capture_format{0, 0};
  std::vector<int32_t> routes;
  std::vector<bool> sync3a;
  std::vector<int32_t> source_numbers;
  int32_t play_device_state = 0;
};

class RecordedEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(msg);
  }
  std::vector<EventMsg> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events, {});
  }

 private:
  std::mutex mutex_;
  std::vector<EventMsg> events;
};

class AudioEngineTest : public device_testing::VirtualHardwareTest {
 protected:
  void SyncLocal() {
    if (auto loop = engine_->GetLocalStream()->message_looper()) {
      ASSERT_TRUE(test::SyncLoop(*loop));
    }
  }
  size_t Events(int32_t code) { return events_->WithCode(code).size(); }
  // Application PCM, 20 ms of 48 kHz mono `frames` times, through the
  // local stream.
  void AppendPcm(const std::vector<int16_t>& pcm, int frames) {
    for (int i = 0; i < frames; ++i) {
      AudioFrame frame;
      testing_pcm::FillS16(frame, 48000, 1, pcm);
      engine_->AppendCustomPCMData(&frame);
      SyncLocal();
    }
  }
  void StartCustomCapture() {
    LocalAudioStartParam param;
    param.audio_format = kAudioCodecOpus;
    param.is_custom_capture = true;
    engine_->StartLocalAudio(param);
  }
  // One 10 ms pull of the playout, 48 kHz stereo; its middle left sample.
  int16_t PullPlayout() {
    std::vector<int16_t> out(960, 0);
    AudioFrame frame;
    frame.SetBuffer(reinterpret_cast<uint8_t*>(out.data()), 1920, false);
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits = 16;
    frame.frame_size_ms = 10;
    frame.samples_per_channel = 480;
    if (auto play = device_.play_cb.lock()) play->OnGetDataToPlay(&frame);
    return out[480];
  }

  RecordingDevice device_;
  std::shared_ptr<AudioEngine> engine_ = AudioEngine::Create(&device_);
};

TEST_F(AudioEngineTest, NoFormatIsRefusedWithoutSideEffects) {
  test::LogCapture log;
  LocalAudioStartParam param;
  param.audio_format = 0;
  param.is_custom_capture = true;
  engine_->StartLocalAudio(param);
  EXPECT_TRUE(log.Contains("audio_format is err:ZoE_AUDIO_CODEC_FORMAT_NONE"));
  EXPECT_FALSE(engine_->is_local_audio_started());
  EXPECT_FALSE(engine_->is_custom_capture());
  EXPECT_EQ(device_.capture_starts, 0);
  EXPECT_EQ(Events(AudioEngine::kEventCustomProcessStart), 0u);
}

TEST_F(AudioEngineTest, PlayoutRunsWhileAMemberOrATrackIsLeftToPlay) {
  engine_->StartRemoteAudio("1", true);
  engine_->StartRemoteAudio("2", true);
  EXPECT_TRUE(device_.playing);
  EXPECT_EQ(device_.play_cb.lock(), engine_->GetRemoteStream());
  engine_->StopRemoteAudio("1");
  EXPECT_TRUE(device_.playing);
  EXPECT_EQ(device_.play_stops, 0);
  engine_->StopRemoteAudio("2");
  EXPECT_FALSE(device_.playing);
  EXPECT_EQ(device_.source_numbers, (std::vector<int32_t>{1, 2, 1, 0}));
  EXPECT_EQ(engine_->GetRemoteStream()->state(), RemoteAudioStream::kStopped);

  // A playout track alone starts playout; removing it stops it.
  auto track = std::make_shared<AudioTrackBase>(51200);
  engine_->AddTrackerToRemoteStream(track);
  EXPECT_TRUE(device_.playing);
  engine_->DelTrackerFromRemoteStream(track->audio_track_id());
  EXPECT_FALSE(device_.playing);

  // Expired or empty tracks are refused and start nothing.
  test::LogCapture log;
  const int starts = device_.play_starts;
  std::weak_ptr<AudioTrackBase> expired = std::make_shared<AudioTrackBase>(512);
  engine_->AddTrackerToRemoteStream(expired);
  engine_->AddTrackerToRemoteStream({});
  engine_->AddTrackerToLocalStream(expired);
  EXPECT_EQ(device_.play_starts, starts);
  EXPECT_EQ(log.Matching("audio_track is null pointer").size(), 3u);
}

TEST_F(AudioEngineTest, MemberSettingsSurviveAPlayoutStopAndGoOnClean) {
  engine_->MuteAllRemoteAudio(true);
  engine_->SetRemoteAudioVolume("5", 30);
  engine_->StartRemoteAudio("4", true);
  engine_->StopRemoteAudio("4");  // the last one: playout stops
  ASSERT_FALSE(device_.playing);
  engine_->StartRemoteAudio("5", true);
  EXPECT_EQ(engine_->GetRemoteAudioVolume("5"), 30);
  EXPECT_TRUE(engine_->GetRemoteStream()->mute_all());
  engine_->Clean();  // leaving the room
  EXPECT_FALSE(engine_->GetRemoteStream()->mute_all());
  EXPECT_EQ(engine_->GetRemoteStream()->pending_user_count(), 0u);
  // Setters for unknown members are kept, never a crash.
  engine_->SetRemoteAudioBlockThreshold("nobody", 300);
  engine_->SetRemoteAudioDelayParam("nobody", 40);
  RemoteAudioJitterInfo info;
  info.cache_ms = 77;
  engine_->GetRemoteAudioJitterInfo("nobody", &info);
  EXPECT_EQ(info.cache_ms, 77u);
}

TEST_F(AudioEngineTest, MuteAndRouteAreRecordedAsEvents) {
  auto listener = std::make_shared<RecordedEvents>();
  ZoCEventRecorder::GetInstance().AddEventListener("77", listener);
  ZoCEventRecorder::GetInstance().AddEventListener(AudioEngine::kNoMemberId, listener);
  engine_->MuteRemoteAudio("77", true);  // no jitter buffer: recorded all the same
  engine_->SetAudioRoute(1);
  auto events = listener->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].identifier(), "77");
  EXPECT_EQ(events[0].eventId(), 3002u);
  EXPECT_EQ(events[0].param1(), 1u);
  EXPECT_EQ(events[1].identifier(), AudioEngine::kNoMemberId);
  EXPECT_EQ(events[1].eventId(), 3004u);
  EXPECT_EQ(events[1].param1(), 1u);
  EXPECT_EQ(device_.routes, (std::vector<int32_t>{1}));
  ZoCEventRecorder::GetInstance().RemoveEventListener("77", listener);
  ZoCEventRecorder::GetInstance().RemoveEventListener(AudioEngine::kNoMemberId, listener);
}

TEST_F(AudioEngineTest, TheServicesSync3ASwitchReachesTheDevice) {
  engine_->EnableSync3A(true);
  engine_->EnableSync3A(false);
  EXPECT_EQ(device_.sync3a, (std::vector<bool>{true, false}));
}

TEST_F(AudioEngineTest, InbandFecStaysOffAndFormatChangesWaitForTheStop) {
  engine_->GetLocalStream()->EnableInbandFEC(true);
  engine_->EnableInbandFEC(true);
  EXPECT_FALSE(engine_->GetLocalStream()->inband_fec_enabled());

  engine_->SetAudioQuality(1, 0);
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  engine_->StartLocalAudio(param);
  SyncLocal();
  EXPECT_EQ(device_.capture_format, (std::pair<int32_t, int32_t>{16000, 1}));
  EXPECT_EQ(device_.capture_cb.lock(), engine_->GetLocalStream());
  engine_->SetAudioQuality(3, 5);
  engine_->SetCaptureSampleRate(48000);
  engine_->SetCaptureChannels(2);
  EXPECT_EQ(engine_->GetCaptureSampleRate(), 16000u);
  EXPECT_EQ(engine_->GetCaptureChannels(), 1u);
  engine_->StopLocalAudio();
  EXPECT_FALSE(device_.capturing);
  engine_->SetAudioQuality(3, 5);
  uint32_t min = 0, max = 0, rate = 0, channels = 0;
  engine_->GetAudioEncodeConfig(&min, &max, &rate, &channels);
  EXPECT_EQ(std::vector<uint32_t>({min, max, rate, channels}), (std::vector<uint32_t>{65536, 131072, 48000, 2}));
}

TEST_F(AudioEngineTest, ApplicationPcmReplacesTheMicrophoneAndAnnouncesItselfOncePerStart) {
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  param.is_custom_capture = true;
  std::vector<int16_t> pcm(960, 1000);
  AudioFrame frame;
  frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 1920, false);
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  AudioFrame empty;
  empty.sample_rate = 48000;
  empty.channels = 1;

  engine_->AppendCustomPCMData(&frame);  // not custom yet: nothing
  EXPECT_EQ(Events(AudioEngine::kEventCustomCaptureStart), 0u);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    engine_->StartLocalAudio(param);
    EXPECT_EQ(device_.capture_starts, 0);
    device_.capturing = true;  // someone else started the microphone
    engine_->AppendCustomPCMData(nullptr);
    engine_->AppendCustomPCMData(&empty);
    EXPECT_TRUE(device_.capturing);
    for (int i = 0; i < 3; ++i) engine_->AppendCustomPCMData(&frame);
    EXPECT_FALSE(device_.capturing);
    EXPECT_EQ(Events(AudioEngine::kEventCustomCaptureStart), static_cast<size_t>(start));
    engine_->StopLocalAudio();
  }
  EXPECT_EQ(Events(AudioEngine::kEventCustomProcessStart), 2u);
  EXPECT_EQ(Events(AudioEngine::kEventCustomProcessStop), 2u);
}

TEST_F(AudioEngineTest, EarMonitoringPlaysTheMicrophoneOnlyWhenForcedHereAndAgainAfterADeviceChange) {
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  engine_->StartLocalAudio(param);
  engine_->EnableAudioEarMonitoring(true, false);
  EXPECT_FALSE(engine_->GetLocalStream()->IsEarMonitoringEnabled());
  EXPECT_FALSE(device_.playing);
  EXPECT_EQ(Events(AudioEngine::kEventEarMonitoringOn), 1u);
  // A device whose state plays the microphone, announced by a device change.
  device_.play_device_state = 3;
  AudioEventMessage(AudioEventMessage::kEvent, AudioEngine::kEventDeviceChanged, "audio|Event|local|") << "changed";
  EXPECT_TRUE(engine_->GetLocalStream()->IsEarMonitoringEnabled());
  EXPECT_TRUE(device_.playing);
  device_.play_device_state = 0;
  engine_->EnableAudioEarMonitoring(true, true);
  EXPECT_TRUE(engine_->GetLocalStream()->IsEarMonitoringEnabled());
  EXPECT_EQ(Events(AudioEngine::kEventEarMonitoringOn), 1u);
  engine_->StopLocalAudio();  // turns it off: the ear track was the last source
  EXPECT_FALSE(engine_->GetLocalStream()->IsEarMonitoringEnabled());
  EXPECT_FALSE(device_.playing);
  EXPECT_EQ(Events(AudioEngine::kEventEarMonitoringOff), 1u);
}


// Without any callback of the application's, what the local stream packs
// goes to the encoded-audio sink that the room core's audio up stream
// registers.
TEST_F(AudioEngineTest, PackedAudioGoesToTheRoomCoresSinkByDefault) {
  testing_sink::RecordingAudioSink network;
  ASSERT_TRUE(network.registered());
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  param.is_custom_capture = true;
  engine_->StartLocalAudio(param);
  AppendPcm(test::SineS16(48000, 1, 300.0, 6000, 960), 6);
  engine_->StopLocalAudio();
  const std::vector<EncodedAudioPacket> packets = network.packets();
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets.front().frame_type, 1u);
  EXPECT_GT(packets.front().payload.size(), 10u);
}

// The local stream's loop thread, by the name the kernel keeps.
constexpr const char* kLocalLoopThread = "LocalAudioStrea";

TEST_F(AudioEngineTest, ShutdownStopsPublishingJoinsTheLoopAndLeavesTheEngineUsable) {
  const int before = test::ThreadsNamed(kLocalLoopThread);
  ASSERT_GE(before, 0);
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  engine_->StartLocalAudio(param);
  SyncLocal();
  EXPECT_EQ(test::ThreadsNamed(kLocalLoopThread), before + 1);
  const std::shared_ptr<LocalAudioStream> local = engine_->GetLocalStream();

  engine_->Shutdown();
  EXPECT_FALSE(engine_->is_local_audio_started());
  EXPECT_FALSE(device_.capturing);
  // The stop posted to the stream ran before its thread went.
  EXPECT_EQ(local->state(), LocalAudioStream::kStopped);
  EXPECT_EQ(local->message_looper(), nullptr);
  EXPECT_EQ(test::ThreadsNamed(kLocalLoopThread), before);

  // Late callers find the same engine and stream; nothing starts again.
  test::LogCapture log;
  engine_->StartLocalAudio(param);
  EXPECT_TRUE(log.Contains("StartLocalAudio after shutdown, refused"));
  EXPECT_FALSE(engine_->is_local_audio_started());
  EXPECT_EQ(device_.capture_starts, 1);
  EXPECT_EQ(engine_->GetLocalStream(), local);
  engine_->SetEncFecRatio(50);
  engine_->Shutdown();
  // An engine shut down before its first use never makes the thread.
  std::shared_ptr<AudioEngine> unused = AudioEngine::Create(&device_);
  unused->Shutdown();
  EXPECT_EQ(unused->GetLocalStream()->message_looper(), nullptr);
  EXPECT_EQ(test::ThreadsNamed(kLocalLoopThread), before);
}

// The process's engine is never destroyed; its loop is joined at exit all
// the same. Run in a child, whose exit runs the handlers: the child's own
// check was registered first, so it runs after the engine's.
TEST(AudioEngineProcessTest, TheProcessEngineJoinsItsLoopAtExit) {
  constexpr int kJoined = 0;
  constexpr int kStillRunning = 3;
  constexpr int kMadeBeforeTheFork = 4;
  const test::ChildResult child = test::RunInChild([] {
    std::atexit([] { std::_Exit(test::ThreadsNamed(kLocalLoopThread) == 0 ? kJoined : kStillRunning); });
    std::shared_ptr<MessageLoop> loop = AudioEngine::GetInstance()->GetLocalStream()->message_looper();
    // An engine the parent made has no thread in this child to look at; a
    // thread made here has named itself once it ran a task.
    if (!loop || !test::SyncLoop(*loop, std::chrono::seconds(2))) return kMadeBeforeTheFork;
    loop.reset();
    if (test::ThreadsNamed(kLocalLoopThread) != 1) return kMadeBeforeTheFork;
    std::exit(0);
  });
  ASSERT_TRUE(child.exited);
  if (child.exit_code == kMadeBeforeTheFork) GTEST_SKIP() << "the process engine was made before this test";
  EXPECT_EQ(child.exit_code, kJoined);
}

// A process that ends mid-call, its microphone still published: the exit
// handlers stop the local audio and the device in that order, and nothing
// reaches the device after it went. Under the address sanitizer a late touch
// ends the child with the sanitizer's report instead of its own code.
TEST(AudioEngineProcessTest, AProcessThatEndsMidCallEndsCleanly) {
  constexpr int kMadeBeforeTheFork = 4;
  constexpr int kNoCapture = 5;
  constexpr int kStillRunning = 6;
  // The device's queues (its own, the 3A worker's, the system sound's), by
  // the name the kernel keeps.
  static const std::string kDeviceThread = std::string(kAudioDeviceQueueName).substr(0, 15);
  const test::ChildResult child = test::RunInChild([] {
    // Registered first, so it runs after every handler of the engine and
    // the device: by then their threads are gone.
    std::atexit([] {
      const bool joined = test::ThreadsNamed(kLocalLoopThread) == 0 && test::ThreadsNamed(kDeviceThread) == 0;
      std::_Exit(joined ? 0 : kStillRunning);
    });
    auto backend = std::make_shared<platform::audiohw::VirtualAudioBackend>(platform::audiohw::VirtualClock::kReal);
    backend->AddStandardDevices();
    platform::audiohw::InstallBackend(backend);
    std::shared_ptr<AudioEngine> engine = AudioEngine::GetInstance();
    std::shared_ptr<MessageLoop> loop = engine->GetLocalStream()->message_looper();
    if (!loop || !test::SyncLoop(*loop, std::chrono::seconds(2))) return kMadeBeforeTheFork;
    loop.reset();
    LocalAudioStartParam param;
    param.audio_format = kAudioCodecOpus;
    engine->StartLocalAudio(param);
    engine->StartAudioPlay();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!AudioDevice::GetInstance()->IsCaptureStarted() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!AudioDevice::GetInstance()->IsCaptureStarted() || test::ThreadsNamed(kDeviceThread) < 1) return kNoCapture;
    // Some of the call's audio on its way through the threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine.reset();
    std::exit(0);
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal << (child.timed_out ? ", timed out" : "");
  if (child.exit_code == kMadeBeforeTheFork) GTEST_SKIP() << "the process engine was made before this test";
  EXPECT_EQ(child.exit_code, 0);
}

// The engine on the process's device over virtual devices: what the
// microphone hears is encoded by the local stream, and every packed packet
// comes back as the packet of member "42", as the network would bring it.
class PacketLoopback : public AudioFrameCallback {
 public:
  explicit PacketLoopback(std::weak_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}
  void OnAudioFrame(AudioFrame& frame) override {
    EncodedAudioPacket packet;
    packet.timestamp = frame.timestamp_ms;
    packet.sequence_number = frame.seq_number;
    packet.frame_type = static_cast<uint32_t>(frame.frame_type);
    packet.payload = ZoCopyOnWriteBuffer(frame.buffer, static_cast<size_t>(frame.data_size));
    packet.has_header = 1;
    if (auto engine = engine_.lock()) engine->PushRemoteAudioPacket("42", packet);
    ++packets;
  }
  std::atomic<int> packets{0};

 private:
  std::weak_ptr<AudioEngine> engine_;
};

class AudioEngineOnVirtualDevicesTest : public device_testing::VirtualHardwareTest {
 protected:
  AudioEngineOnVirtualDevicesTest() { ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting(); }
  ~AudioEngineOnVirtualDevicesTest() override {
    engine_->StopLocalAudio();
    engine_->StopAllRemoteAudio();
    EXPECT_TRUE(Idle());
    engine_.reset();
    ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting();
  }
  bool Idle() {
    auto impl = ZoCAudioDeviceAppleImpl::sharedInstance();
    return !impl || impl->WaitUntilIdle();
  }
  // Runs the devices `cycles` × 10 ms; the device's 3A worker and then the
  // local stream's loop finish each cycle's capture before the next cycle,
  // so packets reach the jitter buffer at the same point of every run.
  void Run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      ASSERT_TRUE(backend_->AdvanceCycles(1));
      ASSERT_TRUE(Idle());
      ASSERT_TRUE(test::SyncLoop(*engine_->GetLocalStream()->message_looper()));
    }
  }

  // Held still, so that the device's capture guard never steps in.
  test::FakeClock clock_;
  std::shared_ptr<AudioEngine> engine_ = AudioEngine::Create();
};

TEST_F(AudioEngineOnVirtualDevicesTest, SpeechFromTheMicrophoneComesOutOfTheSpeakerAfterTheJitterBuffer) {
  std::vector<int16_t> speech;
  std::string error;
  ASSERT_TRUE(test::SpeechS16("Please call Stella and ask her to bring these things with her from the store, "
                              "six spoons of fresh snow peas.",
                              48000, &speech, &error))
      << error;
  ASSERT_GT(speech.size(), 48000u * 3);
  const std::string wav = home_.root() + "/talk.wav";
  {
    std::vector<float> mono(speech.begin(), speech.end());
    for (float& v : mono) v /= 32768.0f;
    auto writer = platform::audiohw::WavRecorder::Create(wav, &error);
    ASSERT_NE(writer, nullptr) << error;
    writer->Write(mono.data(), static_cast<uint32_t>(mono.size()), 1, 48000);
  }
  auto mic = platform::audiohw::MakeWavSignal(wav, &error);
  ASSERT_NE(mic, nullptr) << error;
  backend_->SetInputSignal(devices_.built_in_microphone, mic);
  auto speaker = std::make_shared<platform::audiohw::MemoryRecorder>();
  backend_->SetOutputRecorder(devices_.built_in_output, speaker);

  // The speaker plays what the microphone hears, later: an echo canceller
  // would take the microphone's speech for echo. The 3A chain has tests of
  // its own.
  engine_->SetSoftAEC(0);
  engine_->SetSoftANS(0);
  engine_->SetSoftAGC(0);
  auto loopback = std::make_shared<PacketLoopback>(engine_);
  engine_->SetEncodedDataPackWithUlvoHeaderCallback(loopback);
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  engine_->StartLocalAudio(param);
  ASSERT_TRUE(Idle());
  // Half a second of packets before the member is started: dropped.
  Run(50);
  const int early = loopback->packets.load();
  EXPECT_GE(early, 20);
  engine_->StartRemoteAudio("42", true);
  ASSERT_TRUE(Idle());
  Run(220);
  ASSERT_TRUE(Idle());
  EXPECT_GT(loopback->packets.load(), early + 80);

  const auto played_stereo = speaker->samples();
  ASSERT_EQ(speaker->channels(), 2u);
  std::vector<int16_t> played;
  for (size_t i = 0; i < played_stereo.size(); i += 2) {
    played.push_back(static_cast<int16_t>(std::lround(std::clamp(played_stereo[i], -1.0f, 1.0f) * 32767.0f)));
  }
  ASSERT_GT(played.size(), 48000u * 3 / 2);
  // What the microphone heard from the moment the member was started.
  const std::vector<int16_t> heard(speech.begin() + 48000 / 2, speech.end());
  // The jitter buffer stretches and shortens its audio as it settles: the
  // delay is measured on short windows, each of which must be found, most
  // of them clearly (a window the buffer stretched matches less well).
  const size_t n = 48000 / 4;
  std::vector<double> correlations;
  for (size_t at = 48000 / 2; at + n < 48000 * 2; at += n) {
    const int32_t lag = test::BestLag(heard.data() + at, n, played.data() + at, played.size() - at, 48000 / 2);
    const double correlation =
        test::CorrelationAt(heard.data() + at, n, played.data() + at, played.size() - at, static_cast<size_t>(lag));
    SCOPED_TRACE(at / 48);
    correlations.push_back(correlation);
    EXPECT_GT(correlation, 0.35) << "lag " << lag / 48 << " ms";
    EXPECT_GE(lag / 48, 20);   // at least a packet of buffering
    EXPECT_LE(lag / 48, 300);  // and no queue from before the start
  }
  std::sort(correlations.begin(), correlations.end());
  EXPECT_GT(correlations[correlations.size() / 2], 0.6);
}

class CountingWriteFailures : public ZoCAudioFileWriteCallback {
 public:
  void OnAudioFileWriteFail() override { ++failures; }
  std::atomic<int> failures{0};
};

class CountingFrames : public AudioFrameCallback {
 public:
  void OnAudioFrame(AudioFrame& frame) override {
    EXPECT_EQ(frame.data_size, 1920);
    ++frames;
  }
  std::atomic<int> frames{0};
};

// The engine records what the local stream processes into the file it is
// given; a second start while recording is refused and leaves the file be.
TEST_F(AudioEngineTest, RecordsTheLocalAudioAndRefusesASecondStartWhileRecording) {
  auto failures = std::make_shared<CountingWriteFailures>();
  engine_->SetAudioFileDumpingCallback(failures);
  AudioFileWriteParams params;
  params.path = home_.root() + "/records/call.wav";
  StartCustomCapture();
  ASSERT_EQ(engine_->StartAudioFileDumping(params), 0);
  AppendPcm(std::vector<int16_t>(960, 3000), 10);
  AudioFileWriteParams other = params;
  other.path = home_.root() + "/records/other.wav";
  EXPECT_EQ(engine_->StartAudioFileDumping(other), AudioFileWriteStream::kErrBusy);
  AppendPcm(std::vector<int16_t>(960, 3000), 15);
  engine_->StopAudioFileDumping();
  ASSERT_TRUE(test::SyncLoop(*engine_->audio_file_write_stream()->message_loop()));
  const std::string file = test::ReadFile(params.path);
  ASSERT_GT(file.size(), 44u + 10 * 1920);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  uint32_t data_bytes = 0;
  std::memcpy(&data_bytes, file.data() + 40, 4);
  EXPECT_EQ(data_bytes, file.size() - 44);
  EXPECT_EQ(test::ReadFile(other.path), "");
  EXPECT_EQ(failures->failures.load(), 0);

  // Nothing processed: no file, and the application is told.
  params.path = home_.root() + "/records/empty.aac";
  ASSERT_EQ(engine_->StartAudioFileDumping(params), 0);
  engine_->StopAudioFileDumping();
  ASSERT_TRUE(test::SyncLoop(*engine_->audio_file_write_stream()->message_loop()));
  EXPECT_EQ(failures->failures.load(), 1);
  EXPECT_EQ(test::ReadFile(params.path), "");
  params.path = home_.root() + "/records/call.mp3";
  EXPECT_EQ(engine_->StartAudioFileDumping(params), AudioFileWriteStream::kErrFormat);
  engine_->StopLocalAudio();
}

// The recorder's thread, by the name the kernel keeps.
constexpr const char* kRecorderThread = "AudioFileWriteS";

TEST_F(AudioEngineTest, ShutdownFinishesTheRecordingJoinsTheRecorderAndRefusesALaterOne) {
  // Recorders of earlier tests that ended on their own thread are joined by
  // the reaper, perhaps only now: they must not count.
  platform::ThreadReaper::JoinAll();
  const int before = test::ThreadsNamed(kRecorderThread);
  ASSERT_GE(before, 0);
  auto failures = std::make_shared<CountingWriteFailures>();
  engine_->SetAudioFileDumpingCallback(failures);
  AudioFileWriteParams params;
  params.path = home_.root() + "/records/last.wav";
  StartCustomCapture();
  ASSERT_EQ(engine_->StartAudioFileDumping(params), 0);
  const std::shared_ptr<AudioFileWriteStream> recorder = engine_->audio_file_write_stream();
  EXPECT_EQ(test::ThreadsNamed(kRecorderThread), before + 1);
  AppendPcm(std::vector<int16_t>(960, 3000), 10);

  engine_->Shutdown();
  const std::string file = test::ReadFile(params.path);
  ASSERT_EQ(file.size(), 44u + 10 * 1920);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  uint32_t data_bytes = 0;
  std::memcpy(&data_bytes, file.data() + 40, 4);
  EXPECT_EQ(data_bytes, 10u * 1920);
  std::vector<int16_t> samples(data_bytes / 2);
  std::memcpy(samples.data(), file.data() + 44, data_bytes);
  EXPECT_EQ(samples.back(), 3000);
  EXPECT_EQ(recorder->message_loop(), nullptr);
  EXPECT_EQ(test::ThreadsNamed(kRecorderThread), before);

  // Late callers find the same recorder; nothing records or starts again.
  test::LogCapture log;
  AudioFileWriteParams late = params;
  late.path = home_.root() + "/records/late.wav";
  EXPECT_EQ(engine_->StartAudioFileDumping(late), AudioFileWriteStream::kErrClosed);
  EXPECT_TRUE(log.Contains("StartAudioRecording after shutdown, refused"));
  EXPECT_EQ(recorder->Config(late), AudioFileWriteStream::kErrClosed);
  engine_->StopAudioFileDumping();
  engine_->SetAudioFileDumpingCallback(failures);
  EXPECT_EQ(engine_->audio_file_write_stream(), recorder);
  EXPECT_EQ(test::ReadFile(late.path), "");
  EXPECT_EQ(test::ReadFile(params.path), file);
  EXPECT_EQ(failures->failures.load(), 0);
  // An engine shut down before its first recording never makes the thread.
  std::shared_ptr<AudioEngine> unused = AudioEngine::Create(&device_);
  unused->Shutdown();
  unused->SetAudioFileDumpingCallback(failures);
  EXPECT_EQ(unused->audio_file_write_stream()->message_loop(), nullptr);
  EXPECT_EQ(unused->StartAudioFileDumping(late), AudioFileWriteStream::kErrClosed);
  EXPECT_EQ(test::ThreadsNamed(kRecorderThread), before);
}

TEST_F(AudioEngineTest, MixedAllFramesFlowWhileACallbackIsSet) {
  auto mixed = std::make_shared<CountingFrames>();
  StartCustomCapture();
  engine_->SetMixedAllDataCallback(mixed);
  SyncLocal();
  AppendPcm(std::vector<int16_t>(960, 2000), 10);
  EXPECT_GE(mixed->frames.load(), 7);
  engine_->SetMixedAllDataCallback({});
  SyncLocal();
  const int before = mixed->frames.load();
  AppendPcm(std::vector<int16_t>(960, 2000), 10);
  EXPECT_EQ(mixed->frames.load(), before);
  engine_->StopLocalAudio();
}

// The system sound is played locally whether or not it is published; the
// playout stops with the loopback.
TEST_F(AudioEngineTest, LoopbackAudioIsHeardLocallyWithoutPublishing) {
  engine_->NotifyAudioPluginInstallStatus(2);
  engine_->InitSystemAudioLoopback();
  EXPECT_TRUE(device_.loopback_running);
  EXPECT_FALSE(device_.playing);
  engine_->NotifyAudioPluginInstallStatus(1);
  EXPECT_TRUE(device_.playing);
  auto loopback = device_.loopback_cb.lock();
  ASSERT_EQ(loopback, engine_->system_loopback_tracks());
  EXPECT_FALSE(engine_->is_local_audio_started());
  engine_->StopLocalAudio();  // publishing off
  loopback->OnCaptureData(testing_pcm::ConstantS16(48000, 2, 40, 1200).get());
  EXPECT_EQ(engine_->system_loopback_tracks()->GetPublishTrack()->AvailableReadSize(), 0u);
  EXPECT_NEAR(PullPlayout(), 1200, 60);
  engine_->StopSystemAudioLoopback();
  EXPECT_FALSE(device_.loopback_running);
  EXPECT_FALSE(device_.playing);
}

// External audio for the playout only: the engine plays it, and stops
// playing once it is turned off.
TEST_F(AudioEngineTest, ExternalAudioJoinsAndLeavesThePlayout) {
  AudioSubStreamApple external(engine_);
  external.EnableMixExternalAudioFrame(false, true);
  EXPECT_TRUE(device_.playing);
  external.MixExternalAudioFrame(testing_pcm::ConstantS16(48000, 1, 20, 900).get());
  EXPECT_NEAR(PullPlayout(), 900, 45);
  external.EnableMixExternalAudioFrame(false, false);
  EXPECT_FALSE(device_.playing);
}

// The recorder on the engine that drives the process's device: a tone the
// microphone hears is in the WAV file at its pitch and level.
TEST_F(AudioEngineOnVirtualDevicesTest, WhatTheMicrophoneHearsIsRecorded) {
  backend_->SetInputSignal(devices_.built_in_microphone, platform::audiohw::MakeToneSignal(440.0, 0.25f));
  engine_->SetSoftAEC(0);
  engine_->SetSoftANS(0);
  engine_->SetSoftAGC(0);
  LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  engine_->StartLocalAudio(param);
  ASSERT_TRUE(Idle());
  AudioFileWriteParams record;
  record.path = home_.root() + "/recordings/mic.wav";
  ASSERT_EQ(engine_->StartAudioFileDumping(record), 0);
  // A second: past the capture's fade-in, within what the recorder buffers
  // while its timer stands still with the clock.
  Run(100);
  engine_->StopAudioFileDumping();
  ASSERT_TRUE(test::SyncLoop(*engine_->audio_file_write_stream()->message_loop()));

  const std::string file = test::ReadFile(record.path);
  ASSERT_GE(file.size(), 44u + 96u * 800);
  std::vector<int16_t> samples((file.size() - 44) / 2);
  std::memcpy(samples.data(), file.data() + 44, samples.size() * 2);
  // The last 150 ms: 132 zero crossings of a 440 Hz tone.
  const size_t from = samples.size() - 48 * 150;
  int crossings = 0;
  double energy = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    energy += static_cast<double>(samples[i]) * samples[i];
  }
  EXPECT_NEAR(crossings, 132, 8);
  EXPECT_NEAR(std::sqrt(energy / (48 * 150)), 0.25 * 32768 / std::sqrt(2.0), 2000);
}

}  // namespace audio_engine_test
}  // namespace zomirel::audio
