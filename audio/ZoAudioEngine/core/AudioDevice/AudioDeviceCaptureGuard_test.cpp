/*
 * Runs the guard against a fake clock and checks the frames and events it produces. The fixture
 * starts the guard, Run moves time forward with or without capture data, and FrameCounter collects
 * frame sizes from the guard's thread for the test thread to take. The cases cover steady capture,
 * a stall that ends, and a format change during a stall.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCaptureGuard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel::audio {
namespace audio_device_capture_guard_test {

class FrameCounter final : public AudioCaptureGuardCallback {
 public:
  void OnCaptureGuardAudioData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bool silent = true;
    // Folds all bytes into one flag, so a bad frame reports one failure rather than one for each
    // byte.
    for (int32_t i = 0; i < frame->data_size; ++i) silent = silent && frame->buffer[i] == 0;
    EXPECT_TRUE(silent);
    EXPECT_EQ(frame->frame_size_ms, 20);
    sizes_.push_back(frame->data_size);
  }
  std::vector<int32_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the list out empties it, so each Take returns just the frames since the previous one.
    return std::move(sizes_);
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> sizes_;
};

// The guard with the device's settings, on the fake clock; the test moves
// time in 10 ms steps and lets the guard's loop catch up after each.
class AudioDeviceCaptureGuardTest : public device_testing::VirtualHardwareTest {
 protected:
  AudioDeviceCaptureGuardTest() {
    guard_.SetCallback(&frames_);
    // Ticks every 50 ms and treats 150 ms without data as a stall; set before the start, which
    // reads the interval.
    guard_.SetConfig(50, 150);
    guard_.StartCaptureGuard(48000, 1, 16);
  }
  ~AudioDeviceCaptureGuardTest() override { guard_.Stop(); }

  // `ms` of time; with `feeding`, processed capture arrives every 10 ms.
  void Run(int64_t ms, bool feeding, int32_t rate = 48000) {
    // Time moves in whole steps, so 95 ms would run as 100.
    for (int64_t t = 0; t < ms; t += 10) {
      clock_.AdvanceMs(10);
      if (feeding) guard_.FeedCaptureData(rate, 1, 16);
      // A failed ASSERT leaves only Run, not the test that called it.
      ASSERT_TRUE(test::SyncLoop(*guard_.loop()));
      ASSERT_TRUE(test::SyncLoop(*guard_.loop()));
    }
  }

  test::FakeClock clock_;  // outlives the guard's loop
  // Declared before guard_, which holds a bare pointer to it, so it is destroyed after the guard.
  FrameCounter frames_;
  AudioDeviceCaptureGuard guard_;
};

TEST_F(AudioDeviceCaptureGuardTest, SteadyCaptureNeedsNoGuard) {
  // Data is never more than about 10 ms old here, far below the threshold.
  Run(1000, true);
  EXPECT_TRUE(frames_.Take().empty());
  EXPECT_TRUE(events_->WithCode(10000).empty());
}

TEST_F(AudioDeviceCaptureGuardTest, AStallIsFilledWithSilenceUntilDataReturns) {
  Run(200, true);
  Run(1000, false);
  const auto sizes = frames_.Take();
  // One frame every 50 ms once 150 ms have passed.
  EXPECT_GE(sizes.size(), 16u);
  // Ticks at 150, 200 and so on up to 1000 ms after the last data make 18; the lower bound leaves
  // room for a different tick phase.
  EXPECT_LE(sizes.size(), 18u);
  for (int32_t size : sizes) EXPECT_EQ(size, 1920);
  const auto started = events_->WithCode(10000);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message, "audio|Event|local|AudioDevice: start capture guard [sample_rate:48000 channels:1 bits:16]");
  EXPECT_TRUE(guard_.active());
  EXPECT_TRUE(events_->WithCode(10001).empty());
  // The first tick after data returns sends the stop event; later ones find the guard inactive and
  // send nothing.
  Run(100, true);
  EXPECT_TRUE(frames_.Take().empty());
  const auto stopped = events_->WithCode(10001);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].message, "audio|Event|local|AudioDevice: stop capture guard [sample_rate:48000 channels:1 bits:16]");
  EXPECT_FALSE(guard_.active());
}

TEST_F(AudioDeviceCaptureGuardTest, AFormatFedWhileActiveSizesTheNextFrames) {
  Run(300, false);
  ASSERT_FALSE(frames_.Take().empty());
  guard_.FeedCaptureData(16000, 1, 16);  // marks capture alive once, then stalls again
  Run(300, false);
  const auto sizes = frames_.Take();
  ASSERT_FALSE(sizes.empty());
  // 16000 * 1 * 16 * 20 / 8000 = 640 bytes, so the silence buffer was resized from 1920.
  EXPECT_EQ(sizes.back(), 640);
}

}  // namespace audio_device_capture_guard_test
}  // namespace zomirel::audio
