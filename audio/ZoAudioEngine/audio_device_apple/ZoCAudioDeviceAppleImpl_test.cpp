#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/ZoAudioEngine/audio_device_apple/testing/EchoPathRig.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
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

  test::FakeClock clock_;  // held still: the guard stays quiet
};

TEST_F(ZoCAudioDeviceAppleImplTest, EchoIsCancelledThroughTheDevice) {
  EchoRun run;
  run.cycles = 400;
  run.far = FarSpeech(48000 * 4);
  run.ans = run.agc = false;
  run.aec = false;
  const auto off = device_testing::RunEchoPath(*backend_, devices_, run);
  run.aec = true;
  const auto on = device_testing::RunEchoPath(*backend_, devices_, run);
  ASSERT_TRUE(off.ok);
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(off.strategy.async_levels, (Ulvo3ALevels{0, 0, 0}));
  EXPECT_EQ(on.strategy.async_levels, (Ulvo3ALevels{100, 0, 0}));
  EXPECT_EQ(on.rate, 48000);
  EXPECT_EQ(on.channels, 1);
  // The microphone heard the echo; with AEC its converged part is gone.
  const size_t from = 48000 * 2;
  const size_t to = std::min(off.captured.size(), on.captured.size());
  ASSERT_GT(to, from + 48000);
  EXPECT_GT(test::PowerDb(std::vector<float>(off.captured.begin(), off.captured.end()), from, to), 40.0);
  const double erle = test::ErleDb(off.captured, on.captured, from, to);
  EXPECT_GT(erle, 6.0) << "ERLE " << erle << " dB";
}

TEST_F(ZoCAudioDeviceAppleImplTest, AMicrophoneAtARateTheLibraryRefusesStillDelivers) {
  for (double mic_rate : {22050.0, 11025.0}) {
    SCOPED_TRACE(mic_rate);
    EchoRun run;
    run.mic_rate = mic_rate;
    run.cycles = 100;
    run.far = FarSpeech(48000);
    const auto result = device_testing::RunEchoPath(*backend_, devices_, run);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.strategy.async_levels, (Ulvo3ALevels{100, 100, 100}));
    EXPECT_EQ(result.rate, 48000);
    EXPECT_GE(result.captured.size(), 48000u * 9 / 10);
    EXPECT_GT(test::PowerDb(std::vector<float>(result.captured.begin(), result.captured.end()), 0,
                            result.captured.size()),
              20.0);
  }
}

TEST_F(ZoCAudioDeviceAppleImplTest, AStalledMicrophoneIsReplacedBySilence) {
  auto device = ZoCAudioDeviceAppleImpl::Create();
  auto sink = std::make_shared<device_testing::CaptureSink>();
  device->setDataCaptureCallback(sink);
  backend_->SetInputSignal(devices_.built_in_microphone, hw::MakeToneSignal(440, 0.3f));
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitUntilIdle());
  // Capture alone: ANS and AGC run, AEC does not.
  EXPECT_EQ(device->getUlvo3AStrategyResult().async_levels, (Ulvo3ALevels{0, 100, 100}));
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
  backend_->StallDevice(devices_.built_in_microphone, 100);
  step(100);
  ASSERT_EQ(events_->WithCode(10000).size(), 1u);
  const auto sizes = sink->sizes();
  const size_t silent = sizes.size() - before;
  EXPECT_GE(silent, 15u);
  EXPECT_LE(silent, 19u);
  for (size_t i = before; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1920);
  step(10);
  EXPECT_EQ(events_->WithCode(10001).size(), 1u);
  device->stopCapture();
  ASSERT_TRUE(device->WaitUntilIdle());
  EXPECT_EQ(events_->WithCode(2029).size(), 1u);
  EXPECT_FALSE(device->isCaptureStarted());
}

}  // namespace zo_c_audio_device_apple_impl_test
}  // namespace zomirel::audio
