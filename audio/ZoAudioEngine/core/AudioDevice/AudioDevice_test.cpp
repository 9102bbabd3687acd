/*
 * Drives the AudioDevice facade against virtual hardware and checks what reaches the process-wide
 * Apple device behind it. Each facade test starts on a freshly reset shared device. The tests wait
 * for the device to go idle before they read results, since work may still be pending when a
 * control call returns. The instance test needs no hardware and only compares pointers.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace audio_device_test {

TEST(AudioDeviceInstanceTest, TwoThreadsGetTheSameInstance) {
  AudioDevice* first = nullptr;
  AudioDevice* second = nullptr;
  std::thread a([&] { first = AudioDevice::GetInstance(); });
  std::thread b([&] { second = AudioDevice::GetInstance(); });
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, AudioDevice::GetInstance());
}

// The facade over the process's own device, made on this test's backend.
class AudioDeviceFacadeTest : public device_testing::VirtualHardwareTest {
 protected:
  // The base fixture is constructed before this body runs, so the next shared device is made with
  // the virtual hardware already in place.
  AudioDeviceFacadeTest() { ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting(); }
  // Stops both directions and lets the pending work finish before the device is dropped, while the
  // fake clock and the base fixture still exist.
  ~AudioDeviceFacadeTest() override {
    facade_->StopCapture();
    facade_->StopPlay();
    if (auto impl = ZoCAudioDeviceAppleImpl::sharedInstance()) {
      EXPECT_TRUE(impl->WaitUntilIdle());
    }
    ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting();
  }
  bool Idle() { return ZoCAudioDeviceAppleImpl::sharedInstance()->WaitUntilIdle(); }

  test::FakeClock clock_;
  AudioDevice* facade_ = AudioDevice::GetInstance();
};

TEST_F(AudioDeviceFacadeTest, SoftAecLevelsBelowOneSwitchItOff) {
  facade_->StartPlay();
  facade_->StartCapture(48000, 1);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(facade_->IsPlayStarted());
  EXPECT_TRUE(facade_->IsCaptureStarted());
  const std::string name = AudioDeviceStatistics::kBucketName;
  // From the second step on, each level flips the state, so an ignored call would fail the test.
  for (const auto& [level, on] : {std::pair{0, false}, std::pair{30, true}, std::pair{-4, false}, std::pair{1, true}}) {
    SCOPED_TRACE(level);
    facade_->EnableSoftAEC(level);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ZoCAudioDeviceAppleImpl::sharedInstance()->getUlvo3AStrategyResult().async_levels.AEC_level != 0, on);
    auto status = facade_->GetStatus(level);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->GetBool(name, 10405), on);
    // The argument of GetStatus has no effect on the content here: -77 gives the same text as the
    // level.
    EXPECT_EQ(facade_->GetStatus(-77)->ToString(), status->ToString());
  }
}

TEST_F(AudioDeviceFacadeTest, ListsAndSelectionGoThroughTheProcessDevice) {
  const auto capture = facade_->GetCaptureDeviceList();
  ASSERT_EQ(capture.size(), 3u);
  facade_->SwitchCaptureDevice(capture[2]);
  facade_->SetCaptureDeviceVolume(30);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(facade_->GetActiveCaptureDevice().device_id, static_cast<int32_t>(devices_.usb_microphone));
  EXPECT_EQ(facade_->GetCaptureDeviceVolume(), 30);
  EXPECT_EQ(facade_->GetPlayDeviceList().size(), 3u);
  EXPECT_EQ(facade_->GetActivePlayDeviceState(), 0);
}

}  // namespace audio_device_test
}  // namespace zomirel::audio
