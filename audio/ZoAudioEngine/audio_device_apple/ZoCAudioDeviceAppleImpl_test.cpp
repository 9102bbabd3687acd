/*
 * Drives the device end to end, mostly on virtual audio hardware and once against a PulseAudio
 * server, and judges it by the samples that reach a capture sink, the events reported and the
 * status snapshot. Device operations are queued, so a test waits with WaitUntilIdle before it
 * looks at their results. Where time matters, audio and clock are moved by hand: the fake clock
 * goes on 10 ms, the backend runs one cycle, then the device queue, the 3A worker and the guard's
 * loop are settled. The echo tests leave that driving to RunEchoPath and compare finished
 * recordings. StartedDeviceTest creates a device for each test but does not start it; each test
 * starts the directions it needs.
 */
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "audio/ZoAudioEngine/audio_device_apple/testing/EchoPathRig.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "platform/audiohw/MicrophoneAuthorization.h"
#include "platform/audiohw/PulseAudioBackend.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel::audio {
namespace zo_c_audio_device_apple_impl_test {

namespace hw = platform::audiohw;
using device_testing::EchoRun;

class ZoCAudioDeviceAppleImplTest : public device_testing::VirtualHardwareTest {
 protected:
  // Repeats one spoken sentence until `samples` samples at 48 kHz are filled, so the far end keeps
  // talking however long the run is. If synthesis fails, the expectation is recorded and the
  // result stays all zeros; the empty check keeps the modulo from dividing by zero.
  std::vector<int16_t> FarSpeech(size_t samples) {
    std::vector<int16_t> speech;
    std::string error;
    EXPECT_TRUE(test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing.", 48000,
                                &speech, &error))
        << error;
    std::vector<int16_t> far(samples);
    for (size_t i = 0; i < samples && !speech.empty(); ++i) far[i] = speech[i % speech.size()];
    return far;
  }

  // Tests about stalls or status move it on by 10 ms per audio cycle.
  test::FakeClock clock_;  // held still: the guard stays quiet
};

// Runs the same far speech twice with only the AEC switch changed, so the difference between the
// two recordings can be put down to the canceller.
TEST_F(ZoCAudioDeviceAppleImplTest, EchoIsCancelledThroughTheDevice) {
  EchoRun run;
  run.cycles = 400;
  // 400 cycles of 10 ms make 4 s, which is 192000 samples at 48 kHz.
  run.far = FarSpeech(48000 * 4);
  // ANS and AGC would change the level too and spoil the comparison of power between the runs.
  run.ans = run.agc = false;
  run.aec = false;
  const auto off = device_testing::RunEchoPath(*backend_, devices_, run);
  run.aec = true;
  const auto on = device_testing::RunEchoPath(*backend_, devices_, run);
  ASSERT_TRUE(off.ok);
  ASSERT_TRUE(on.ok);
  // The first of the three levels is AEC; with the other two switched off it alone moves, from 0
  // to 100.
  EXPECT_EQ(off.strategy.async_levels, (Ulvo3ALevels{0, 0, 0}));
  EXPECT_EQ(on.strategy.async_levels, (Ulvo3ALevels{100, 0, 0}));
  EXPECT_EQ(on.rate, 48000);
  EXPECT_EQ(on.channels, 1);
  // The microphone heard the echo; with AEC its converged part is gone.
  const size_t from = 48000 * 2;
  // The two recordings may differ in length, so only their common part is compared. It starts at 2
  // s, to give the canceller time to converge, and must last more than one further second.
  const size_t to = std::min(off.captured.size(), on.captured.size());
  ASSERT_GT(to, from + 48000);
  EXPECT_GT(test::PowerDb(std::vector<float>(off.captured.begin(), off.captured.end()), from, to), 40.0);
  const double erle = test::ErleDb(off.captured, on.captured, from, to);
  // 6 dB means that about a quarter of the echo's power is left.
  EXPECT_GT(erle, 6.0) << "ERLE " << erle << " dB";
}

// The rate of the microphone must not show in the result: at 22050 and 11025 Hz capture still
// arrives at 48 kHz with all three 3A levels at 100.
TEST_F(ZoCAudioDeviceAppleImplTest, AMicrophoneAtARateTheLibraryRefusesStillDelivers) {
  // A near talker beside the echo: the echo alone may be cancelled away.
  std::vector<int16_t> talk;
  std::string error;
  ASSERT_TRUE(test::SpeechS16("Seven small boats drift slowly toward the harbour at dawn.", 48000, &talk, &error))
      << error;
  const std::string wav = home_.root() + "/talker.wav";
  {
    std::vector<float> mono(talk.begin(), talk.end());
    // Scales 16-bit samples to floats at a third of full scale: a peak of 32767 becomes about
    // 0.33, which leaves headroom for the echo that is heard beside it.
    for (float& v : mono) v /= 3 * 32768.0f;
    // The writer lives only in this block, so it is destroyed before MakeWavSignal opens the same
    // file.
    auto writer = hw::WavRecorder::Create(wav, &error);
    ASSERT_NE(writer, nullptr) << error;
    writer->Write(mono.data(), static_cast<uint32_t>(mono.size()), 1, 48000);
  }
  for (double mic_rate : {22050.0, 11025.0}) {
    SCOPED_TRACE(mic_rate);
    EchoRun run;
    run.mic_rate = mic_rate;
    run.cycles = 100;
    run.far = FarSpeech(48000);
    run.mic_signal = hw::MakeWavSignal(wav, &error);
    ASSERT_NE(run.mic_signal, nullptr) << error;
    const auto result = device_testing::RunEchoPath(*backend_, devices_, run);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.strategy.async_levels, (Ulvo3ALevels{100, 100, 100}));
    EXPECT_EQ(result.rate, 48000);
    // 100 cycles are 1 s, or 48000 samples; a tenth may be missing, so at least 43200 must arrive.
    EXPECT_GE(result.captured.size(), 48000u * 9 / 10);
    // Counting samples would also pass on silence, so the recording must carry some power as well.
    EXPECT_GT(test::PowerDb(std::vector<float>(result.captured.begin(), result.captured.end()), 0,
                            result.captured.size()),
              20.0);
  }
}

// Follows one stall from start to end: normal capture, silence from the guard while the microphone
// gives nothing, and the return of real audio.
TEST_F(ZoCAudioDeviceAppleImplTest, AStalledMicrophoneIsReplacedBySilence) {
  auto device = ZoCAudioDeviceAppleImpl::Create();
  // The device keeps only a weak pointer to the callback, so this local must stay alive for as
  // long as capture is to be recorded.
  auto sink = std::make_shared<device_testing::CaptureSink>();
  device->setDataCaptureCallback(sink);
  backend_->SetInputSignal(devices_.built_in_microphone, hw::MakeToneSignal(440, 0.3f));
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitUntilIdle());
  // Capture alone: ANS and AGC run, AEC does not.
  EXPECT_EQ(device->getUlvo3AStrategyResult().async_levels, (Ulvo3ALevels{0, 100, 100}));
  // One cycle per pass, with the clock moved first so that the guard judges the audio against the
  // new time. A failed ASSERT inside leaves only this lambda, not the test.
  auto step = [&](uint32_t cycles) {
    for (uint32_t i = 0; i < cycles; ++i) {
      clock_.AdvanceMs(10);
      ASSERT_TRUE(backend_->AdvanceCycles(1));
      ASSERT_TRUE(device->WaitUntilIdle());
      ASSERT_TRUE(test::SyncLoop(*device->captureGuard().loop()));
      ASSERT_TRUE(test::SyncLoop(*device->captureGuard().loop()));
    }
  };
  step(20);
  ASSERT_EQ(events_->WithCode(2027).size(), 1u);
  EXPECT_TRUE(events_->WithCode(10000).empty());
  const size_t before = sink->sizes().size();
  // The stall lasts 100 cycles, the same 1000 ms that the next step runs through.
  backend_->StallDevice(devices_.built_in_microphone, 100);
  step(100);
  ASSERT_EQ(events_->WithCode(10000).size(), 1u);
  const auto sizes = sink->sizes();
  const size_t silent = sizes.size() - before;
  // The guard waits 150 ms and then sends a frame every 50 ms: (1000 - 150) / 50 = 17 frames. The
  // bounds allow two either way for where the stall falls between the guard's ticks.
  EXPECT_GE(silent, 15u);
  EXPECT_LE(silent, 19u);
  // Only frames added since the stall began are looked at; the microphone delivers nothing then,
  // so these are the guard's.
  for (size_t i = before; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1920);
  step(10);
  // Ten cycles of returned audio are enough to end the stall, which is reported once.
  EXPECT_EQ(events_->WithCode(10001).size(), 1u);
  device->stopCapture();
  ASSERT_TRUE(device->WaitUntilIdle());
  EXPECT_EQ(events_->WithCode(2029).size(), 1u);
  EXPECT_FALSE(device->isCaptureStarted());
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Cycles of audio with the fake clock moving along, the device's queue,
// its 3A worker and its guard settled after each.
class StartedDeviceTest : public ZoCAudioDeviceAppleImplTest {
 protected:
  void SetUp() override {
    device_ = ZoCAudioDeviceAppleImpl::Create();
    ASSERT_NE(device_, nullptr);
    device_->setDataCaptureCallback(sink_);
    backend_->SetInputSignal(devices_.built_in_microphone, hw::MakeToneSignal(440, 0.3f));
  }
  // Stops both directions even if the test already did, then checks that no hardware unit was left
  // running.
  void TearDown() override {
    device_->stopCapture();
    device_->stopPlay();
    ASSERT_TRUE(device_->WaitUntilIdle());
    EXPECT_EQ(backend_->running_units(), 0u);
  }
  // Returns only after the results of each cycle have settled, so events and frames can be read
  // straight away. A failed ASSERT ends this helper, while the calling test goes on.
  void Step(uint32_t cycles) {
    for (uint32_t i = 0; i < cycles; ++i) {
      clock_.AdvanceMs(10);
      ASSERT_TRUE(backend_->AdvanceCycles(1));
      ASSERT_TRUE(device_->WaitUntilIdle());
      ASSERT_TRUE(test::SyncLoop(*device_->captureGuard().loop()));
    }
  }
  // Expects exactly one event with this code and returns its message. With none it returns an
  // empty string, so nothing is indexed out of range; with several it returns the first and the
  // test fails anyway.
  std::string Only(int32_t code) {
    const auto found = events_->WithCode(code);
    EXPECT_EQ(found.size(), 1u) << "code " << code;
    return found.empty() ? std::string() : found[0].message;
  }

  std::shared_ptr<ZoCAudioDeviceAppleImpl> device_;
  // Held here because the device keeps only a weak pointer to it.
  std::shared_ptr<device_testing::CaptureSink> sink_ = std::make_shared<device_testing::CaptureSink>();
};

// Restricted and denied access are refused before anything reaches the
// hardware; an undecided one is asked for, and granted here.
TEST_F(StartedDeviceTest, MicrophonePermissionDecidesWhetherCaptureStarts) {
  struct Case {
    hw::MicrophoneAuthorization authorization;
    bool starts;
  };
  for (const Case& c : {Case{hw::MicrophoneAuthorization::kDenied, false},
                        Case{hw::MicrophoneAuthorization::kRestricted, false},
                        Case{hw::MicrophoneAuthorization::kNotDetermined, true}}) {
    SCOPED_TRACE(static_cast<int>(c.authorization));
    // Each case counts its own events, so those of the case before must go.
    events_->Clear();
    const auto previous = hw::SetMicrophoneAuthorizationForTesting(c.authorization);
    device_->startCapture(48000, 1);
    // A granted request queues the start once more.
    ASSERT_TRUE(device_->WaitUntilIdle());
    ASSERT_TRUE(device_->WaitUntilIdle());
    // Restored only after both waits, since the queued start and the request it makes still depend
    // on the test's setting.
    hw::SetMicrophoneAuthorizationForTesting(previous);
    EXPECT_EQ(device_->isCaptureStarted(), c.starts);
    EXPECT_EQ(backend_->running_units(), c.starts ? 1u : 0u);
    const auto refused = events_->WithCode(ZoCAudioDeviceAppleImpl::kErrorNoMicrophonePermission);
    if (c.starts) {
      EXPECT_TRUE(refused.empty());
    } else {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].level, 2);
      EXPECT_EQ(refused[0].message, "audio|Error|local|AudioDevice: has no microphone permision ");
    }
    // Sent after refused starts too, so that every case begins with a stopped device.
    device_->stopCapture();
    ASSERT_TRUE(device_->WaitUntilIdle());
  }
}

TEST_F(StartedDeviceTest, AFailedHardwareStartWarnsAndCaptureStaysStarted) {
  // Every microphone goes; the unit cannot bind to the one the manager
  // still holds.
  for (auto id : {devices_.built_in_microphone, devices_.headset, devices_.usb_microphone}) {
    ASSERT_TRUE(backend_->RemoveDevice(id));
  }
  ASSERT_TRUE(device_->WaitUntilIdle());
  // One wait covers only what was queued before it, so the second catches work that the first
  // round put on the queue.
  ASSERT_TRUE(device_->WaitUntilIdle());
  device_->startCapture(48000, 1);
  device_->startCapture(48000, 1);  // ignored: one warning only
  ASSERT_TRUE(device_->WaitUntilIdle());
  const std::string warning = Only(10046);
  EXPECT_TRUE(StartsWith(warning, "audio|Warning|local|AudioDevice: start capture device failed ")) << warning;
  EXPECT_NE(warning.find("[error:" + std::to_string(hw::kStatusBadDevice) + "]"), std::string::npos) << warning;
  // The started flag follows the request and not the hardware, so a failed start still needs a
  // stopCapture, which reports 2029 as usual.
  EXPECT_TRUE(device_->isCaptureStarted());
  Step(10);
  // No unit delivers data, so the success event does not appear even after 100 ms of cycles.
  EXPECT_TRUE(events_->WithCode(2027).empty());
  device_->stopCapture();
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_FALSE(device_->isCaptureStarted());
  EXPECT_EQ(events_->WithCode(2029).size(), 1u);
}

TEST_F(StartedDeviceTest, StartsPausesResumesAndStopsWithTheirEvents) {
  device_->startPlay();
  device_->startCapture(48000, 1);
  ASSERT_TRUE(device_->WaitUntilIdle());
  Step(5);
  const std::string mic = Only(2027);
  EXPECT_TRUE(StartsWith(mic, "audio|Event|local|AudioDevice: start capture device success Mic:Virtual Built-in Microphone"))
      << mic;
  EXPECT_NE(mic.find(", cost "), std::string::npos);
  EXPECT_EQ(mic.substr(mic.size() - 3), " MS");
  EXPECT_TRUE(StartsWith(Only(10004), "audio|Event|local|AudioDevice: start play device success Virtual Built-in Output"));

  device_->pauseCapture();
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_EQ(Only(10032), "audio|Event|local|AudioDevice: pause capture ");
  // Pausing keeps the started flag set; only stopCapture clears it.
  EXPECT_TRUE(device_->isCaptureStarted());
  device_->resumeCapture();
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_TRUE(StartsWith(Only(10033), "audio|Event|local|AudioDevice: resume capture Virtual Built-in Microphone"));
  Step(5);
  // Audio after a resume does not count as a new start, so 2027 is still the single event from the
  // first one.
  EXPECT_EQ(events_->WithCode(2027).size(), 1u);

  device_->stopCapture();
  device_->stopPlay();
  device_->stopPlay();  // only logs
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_TRUE(StartsWith(Only(2029), "audio|Event|local|AudioDevice: stop capture device success Virtual Built-in Microphone"));
  // Each stopPlay call reports 10005, the second one included, though playout had already stopped.
  EXPECT_EQ(events_->WithCode(10005).size(), 2u);
  EXPECT_TRUE(events_->WithCode(10047).empty());
  EXPECT_TRUE(events_->WithCode(10049).empty());
}

TEST_F(StartedDeviceTest, StatusSnapshotFollowsTheDevice) {
  device_->startCapture(48000, 1);
  ASSERT_TRUE(device_->WaitUntilIdle());
  // 4 s of audio at 10 ms of clock per 10 ms cycle: the second 2 s report
  // 2000 ms of wall time.
  Step(400);
  const std::string name = AudioDeviceStatistics::kBucketName;
  auto status = device_->getStatus(0);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->GetBool(name, 10400));
  EXPECT_FALSE(status->GetBool(name, 10401));
  EXPECT_FALSE(status->GetBool(name, 10402));
  EXPECT_FALSE(status->GetBool(name, 10405));  // no playout: no echo to cancel
  EXPECT_TRUE(status->GetBool(name, 10406));
  EXPECT_TRUE(status->GetBool(name, 10407));
  EXPECT_EQ(status->GetInt(name, 10005), 2000);
  EXPECT_EQ(status->GetInt(name, 10006), 0);
  EXPECT_GT(status->GetInt(name, 10010), 5000);
  // The argument has no effect on the snapshot, and with the clock still, two snapshots in a row
  // must read the same.
  EXPECT_EQ(device_->getStatus(12345)->ToString(), status->ToString());

  device_->stopCapture();
  ASSERT_TRUE(device_->WaitUntilIdle());
  // The value under 10010 outlives the stop: it still reads above zero at exactly 4000 ms and
  // becomes 0 at 4001 ms.
  clock_.AdvanceMs(4000);
  EXPECT_GT(device_->getStatus(0)->GetInt(name, 10010), 0);
  clock_.AdvanceMs(1);
  status = device_->getStatus(0);
  EXPECT_EQ(status->GetInt(name, 10010), 0);
  EXPECT_FALSE(status->GetBool(name, 10400));
}

TEST_F(StartedDeviceTest, ListsOfferEachDirectionOnceWithItsOwnIndex) {
  auto names = [](const std::vector<_AudioDeviceInfo>& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].index, static_cast<int32_t>(i));
      EXPECT_TRUE(list[i].extra_text.empty());
      out.push_back(list[i].name);
    }
    return out;
  };
  const auto capture = device_->getAvailableDevices(true);
  const auto play = device_->getAvailableDevices(false);
  EXPECT_EQ(names(capture), (std::vector<std::string>{"Virtual Built-in Microphone", "Virtual USB Headset",
                                                      "Virtual USB Microphone"}));
  EXPECT_EQ(names(play), (std::vector<std::string>{"Virtual Built-in Output", "Virtual USB Headset",
                                                   "Virtual Speaker Without Main Volume"}));
  // The headset has both directions, so it appears in both lists under the same device id.
  EXPECT_EQ(capture[1].device_id, static_cast<int32_t>(devices_.headset));
  EXPECT_EQ(play[1].device_id, static_cast<int32_t>(devices_.headset));

  // The order matters: volume and mute go to whichever play device is active when the queue
  // reaches them, so the switch must come first. The getters read on the caller's thread, hence
  // the wait before them.
  device_->switchPlayDevice(static_cast<int32_t>(devices_.headset));
  device_->setPlayoutDeviceVolume(40);
  device_->setPlayoutDeviceMuted(true);
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_EQ(device_->getActivePlayDevice().device_id, static_cast<int32_t>(devices_.headset));
  EXPECT_EQ(device_->getActivePlayDevice().name, "Virtual USB Headset");
  EXPECT_EQ(device_->playoutDeviceVolume(), 40);
  EXPECT_TRUE(device_->isPlayoutDeviceMuted());
  EXPECT_FALSE(device_->isCaptureDeviceMuted());
}

// Whether the last `window` samples hold a 1 kHz tone at 48 kHz: loud, with
// the zero crossings such a sine makes.
bool EndsInTone(const std::vector<int16_t>& samples, size_t window) {
  if (samples.size() < window) return false;
  int peak = 0;
  int crossings = 0;
  for (size_t i = samples.size() - window; i < samples.size(); ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    // The first sample of the window has no predecessor inside it, so it is only a point of
    // comparison for the second.
    if (i > samples.size() - window && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // A sine crosses zero twice per period: 4800 samples are 100 ms, or 100 periods, which gives 200
  // crossings. Three either way are allowed for the window's edges and small disturbances.
  const double expected = 2.0 * 1000.0 * static_cast<double>(window) / 48000.0;
  return peak > 4000 && std::fabs(crossings - expected) <= 3;
}

// The device on a real server: what it plays to a null sink comes back
// through the sink's monitor as the default input.
TEST(ZoCAudioDeviceAppleImplPulseTest, PlaysAndCapturesThroughAServer) {
  test::PulseAudioServer server;
  if (!server.started()) GTEST_SKIP() << "no private PulseAudio server could start: " << server.failure();
  auto backend = std::make_shared<hw::PulseAudioBackend>(server.address());
  ASSERT_TRUE(backend->connected());
  // Installed before the device is created, so that the device is built on this backend; the
  // earlier one is put back at the end.
  auto previous = hw::InstallBackend(backend);
  const uint32_t module = backend->LoadModule(
      "module-null-sink", "sink_name=room rate=48000 sink_properties='device.description=\"Echo Room\"'");
  ASSERT_EQ(backend->devices().size(), 1u);
  const hw::ObjectId room = backend->devices()[0];
  // The sink and its monitor show up as a single device, which therefore serves as both default
  // output and default input and closes the loop.
  for (uint32_t selector : {hw::kPropertyDefaultOutputDevice, hw::kPropertyDefaultInputDevice}) {
    ASSERT_EQ(hw::SetPropertyData(hw::kSystemObject, {selector, hw::kScopeGlobal, 0}, sizeof room, &room), 0);
  }
  {
    test::FakeClock clock;  // held still: the guard stays quiet
    // 20 s of tone, twice the deadline below, so the far end does not run dry while the test is
    // waiting.
    std::vector<int16_t> tone(48000 * 20);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / 48000));
    auto device = ZoCAudioDeviceAppleImpl::Create();
    ASSERT_NE(device, nullptr);
    auto talker = std::make_shared<device_testing::FarTalker>(tone);
    auto sink = std::make_shared<device_testing::CaptureSink>();
    device->setDataPlayCallback(talker);
    device->setDataCaptureCallback(sink);
    // What comes back is the far end itself: the canceller would take it out.
    device->enableSoftAEC(false);
    device->enableSoftANS(false);
    device->enableSoftAGC(false);
    device->startPlay();
    device->startCapture(48000, 1);
    ASSERT_TRUE(device->WaitUntilIdle());
    EXPECT_TRUE(device->isCaptureStarted());
    EXPECT_TRUE(device->isPlayStarted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server runs in real time and cannot be stepped, so the sink is polled against the steady
    // clock; the fake clock would never reach a deadline.
    while (!EndsInTone(sink->samples(), 4800) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(EndsInTone(sink->samples(), 4800)) << sink->samples().size() << " samples captured";
    EXPECT_EQ(sink->rate(), 48000);
    device->stopCapture();
    device->stopPlay();
    ASSERT_TRUE(device->WaitUntilIdle());
    EXPECT_EQ(backend->running_units(), 0u);
  }
  // The block above has ended by now, so the device is released before its sink is unloaded and
  // the backend replaced.
  backend->UnloadModule(module);
  hw::InstallBackend(previous);
}

}  // namespace zo_c_audio_device_apple_impl_test
}  // namespace zomirel::audio
