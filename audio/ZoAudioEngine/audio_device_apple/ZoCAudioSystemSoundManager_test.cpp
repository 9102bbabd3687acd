#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioSystemSoundManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitWrapper.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "platform/UserDefaults.h"
#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace zo_c_audio_system_sound_manager_test {

namespace hw = platform::audiohw;

// What another application plays: a 1 kHz tone on whatever output it is
// given, in the unit's float stereo.
class TonePlayer final : public AudioUnitPlayDataCallback {
 public:
  void OnAudioUnitPlayData(AudioFrame* frame) override {
    auto* out = reinterpret_cast<float*>(frame->buffer);
    // The size is in bytes: four per float and two floats per frame, so 3840 bytes are 480 frames.
    const int32_t frames = frame->data_size / 4 / 2;
    for (int32_t i = 0; i < frames; ++i, ++at_) {
      // At 48000 frames per second one period of the tone takes 48 frames.
      const float v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(at_) / 48000.0));
      out[2 * i] = out[2 * i + 1] = v;
    }
  }

 private:
  // Counts frames across calls, so that the sine goes on without a jump from one buffer to the
  // next.
  uint64_t at_ = 0;
};

class LoopbackSink final : public AudioDeviceCapCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    // Frames arrive on the capture side's thread while the test reads the results, so this method
    // and the getters share one mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    channels_ = frame->channels;
    bits_ = frame->bits;
    rate_ = frame->sample_rate;
    const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
    // Goes over the samples of all channels. The cast to int comes before the absolute value
    // because 32768 does not fit in 16 bits.
    for (int32_t i = 0; i < frame->data_size / 2; ++i) peak_ = std::max(peak_, std::abs(static_cast<int>(s[i])));
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  int channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  int bits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bits_;
  }
  int rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int peak_ = 0;
  int channels_ = 0;
  int bits_ = 0;
  int rate_ = 0;
};

class LoopbackTest : public device_testing::VirtualHardwareTest {
 protected:
  void SetUp() override {
    // The standard set's stand-in for the driver is replaced by what an
    // installed driver makes.
    ASSERT_TRUE(backend_->RemoveDevice(devices_.loopback));
    device_ = ZoCAudioDeviceAppleImpl::Create();
    ASSERT_NE(device_, nullptr);
    device_->setSystemLoopbackCaptureCallback(sink_);
  }
  void TearDown() override {
    // The player stops first, so that nothing plays into the driver while loopback is taken down.
    // Tests that have already stopped loopback stop it a second time here, which has to be
    // harmless.
    if (player_) player_->Stop();
    device_->stopSystemAudioLoopback();
    ASSERT_TRUE(device_->WaitUntilIdle());
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  hw::ObjectId InstallDriver() {
    EXPECT_EQ(hw::RescanLoopbackDriver({true, 48000, 2}), hw::kStatusOk);
    const Hardware driver = SystemSoundRecorderMAC::FindVirtualHardware(hw::kScopeOutput);
    EXPECT_FALSE(driver.IsInvalid());
    return driver.id;
  }
  hw::ObjectId DefaultOutput() { return Hardware::DefaultOutputHardware().id; }
  // Property notices hop through the device's queue twice.
  void Settle() {
    // The listener's handler queues a second task in onSystemDefaultOutputDeviceChanged, so a
    // single wait could end between the two. The third wait is a spare.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device_->WaitUntilIdle());
  }
  // The unit opens on the output that is the default at the time of the call. Loopback must
  // therefore be running already if the tone is to go to the driver.
  void PlayToDefaultOutput() {
    AudioUnitConfig config;
    config.enable_output = true;
    // Matches what TonePlayer writes: 32-bit samples, two channels, 48000 Hz.
    config.format = DataBasicDescription{48000, 2, 32};
    config.hardware = Hardware::MakeOutputHardware(DefaultOutput());
    player_ = std::make_unique<AudioUnitWrapper>(config);
    player_->SetPlayDataCallback(&tone_);
    ASSERT_EQ(player_->Start().error_code, 0);
  }

  test::FakeClock clock_;
  std::shared_ptr<ZoCAudioDeviceAppleImpl> device_;
  // The device takes the sink as a weak pointer, so the fixture has to own it.
  std::shared_ptr<LoopbackSink> sink_ = std::make_shared<LoopbackSink>();
  TonePlayer tone_;
  // Declared after tone_ so that it is destroyed before the callback it points to.
  std::unique_ptr<AudioUnitWrapper> player_;
};

TEST_F(LoopbackTest, WithoutTheDriverItWarnsAndLeavesTheOutputAlone) {
  device_->startSystemAudioLoopback();
  ASSERT_TRUE(device_->WaitUntilIdle());
  // Exactly one warning is expected, since each start reports a failed open once.
  const auto warnings = events_->WithCode(10059);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 1);
  EXPECT_EQ(warnings[0].message,
            "audio|Warning|local|AudioDevice: start audio plugin capture failed select virtual device "
            "failed[error:-1]");
  EXPECT_EQ(DefaultOutput(), devices_.built_in_output);
  EXPECT_FALSE(device_->systemSoundManager().isCapturing());
  // Stopping after a failed start must not move the output or leave a saved name behind.
  device_->stopSystemAudioLoopback();
  ASSERT_TRUE(device_->WaitUntilIdle());
  EXPECT_EQ(DefaultOutput(), devices_.built_in_output);
  EXPECT_FALSE(platform::UserDefaults::Standard().Has(SystemSoundRecorderMAC::kSavedOutputNameKey));
}

TEST_F(LoopbackTest, CapturesWhatOthersPlayAndRestoresTheUsersLatestOutput) {
  const hw::ObjectId driver = InstallDriver();
  device_->startSystemAudioLoopback();
  Settle();
  EXPECT_TRUE(events_->WithCode(10059).empty());
  EXPECT_EQ(DefaultOutput(), driver);
  EXPECT_TRUE(device_->systemSoundManager().isCapturing());
  EXPECT_TRUE(backend_->IsShown(driver));

  PlayToDefaultOutput();
  // Past the player's 800 ms fade-in.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(backend_->AdvanceCycles(1));
  // Leaves room for up to ten of the hundred cycles to bring no frame.
  EXPECT_GE(sink_->frames(), 90);
  EXPECT_EQ(sink_->channels(), 2);
  EXPECT_EQ(sink_->bits(), 16);
  EXPECT_EQ(sink_->rate(), 48000);
  // 0.4 of 32767 is about 13107, so the limit leaves a margin for losses on the way.
  EXPECT_GT(sink_->peak(), 10000);  // the tone at 0.4 of full scale
  player_->Stop();

  // The user picks the headset while loopback runs: remembered, and the
  // driver is made the default again.
  ASSERT_TRUE(backend_->SetDefaultOutputDevice(devices_.headset));
  Settle();
  EXPECT_EQ(DefaultOutput(), driver);
  EXPECT_EQ(device_->systemSoundManager().recorder().saved_default_output().id, devices_.headset);

  device_->stopSystemAudioLoopback();
  Settle();
  // The output picked during loopback wins over the built-in one that was the default at the
  // start.
  EXPECT_EQ(DefaultOutput(), devices_.headset);
  EXPECT_FALSE(device_->systemSoundManager().isCapturing());
  EXPECT_FALSE(backend_->IsShown(driver));
  EXPECT_FALSE(platform::UserDefaults::Standard().Has(SystemSoundRecorderMAC::kSavedOutputNameKey));
}

TEST_F(LoopbackTest, AVolumeChangeOfTheDriverIsReported) {
  const hw::ObjectId driver = InstallDriver();
  device_->startSystemAudioLoopback();
  Settle();
  // The volume read at the start is the reference, so starting reports nothing by itself.
  ASSERT_TRUE(events_->WithCode(10057).empty());
  ASSERT_TRUE(backend_->SetVolumeScalar(driver, hw::kScopeOutput, 0, 0.5f));
  // Moves the clock by one poll period. The poll then finds 50 in place of the earlier volume and
  // reports it once.
  clock_.AdvanceMs(2000);
  Settle();
  const auto reports = events_->WithCode(10057);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "audio|Event|local|AudioDevice: set system loopback hardware capture volume 50");
  // The next poll reads 50 again, equal to the stored value, and stays silent.
  clock_.AdvanceMs(2000);
  Settle();
  EXPECT_EQ(events_->WithCode(10057).size(), 1u);
}

TEST_F(LoopbackTest, AMutedOutputSavedAsUnmutedIsUnmutedBeforeTheSwitch) {
  InstallDriver();
  device_->notifyAudioPluginInstallStatus(1);
  // The state has to be saved before the output is muted below, otherwise the saved state would be
  // muted.
  Settle();
  ASSERT_TRUE(backend_->SetMuted(devices_.built_in_output, hw::kScopeOutput, 0, true));
  device_->startSystemAudioLoopback();
  Settle();
  // Starts as true so that the check passes only if GetMuted writes false.
  bool muted = true;
  ASSERT_TRUE(backend_->GetMuted(devices_.built_in_output, hw::kScopeOutput, 0, &muted));
  EXPECT_FALSE(muted);
}

// A process that ends while the driver is the default output leaves the
// real output in the user defaults; the next device puts it back.
TEST_F(LoopbackTest, AnOutputLeftOnTheDriverIsRepairedByTheNextDevice) {
  const hw::ObjectId driver = InstallDriver();
  // The headset differs from the fixture's default, the built-in output, so the final check can
  // tell a restored choice from an untouched default.
  ASSERT_TRUE(backend_->SetDefaultOutputDevice(devices_.headset));
  device_->startSystemAudioLoopback();
  Settle();
  ASSERT_EQ(DefaultOutput(), driver);
  device_.reset();  // no stop: as a crash would leave it
  EXPECT_EQ(DefaultOutput(), driver);
  device_ = ZoCAudioDeviceAppleImpl::Create();
  ASSERT_NE(device_, nullptr);
  // There is no wait before this check, so the output must be repaired by the time Create returns.
  EXPECT_EQ(DefaultOutput(), devices_.headset);
  EXPECT_FALSE(platform::UserDefaults::Standard().Has(SystemSoundRecorderMAC::kSavedOutputNameKey));
}

}  // namespace zo_c_audio_system_sound_manager_test
}  // namespace zomirel::audio
