#include "audio/ZoAudioEngine/core/AudioDevice/LoopHealthMonitor.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace loop_health_monitor_test {

struct FrameShape {
  int32_t bytes;
  int32_t bits = 16;
  int32_t channels = 1;
};

void Shape(AudioFrame* frame, const FrameShape& shape) {
  frame->sample_rate = 48000;
  frame->channels = shape.channels;
  frame->bits = shape.bits;
  frame->data_size = shape.bytes;
}

// 20 ms frames, one every 25 ms of wall time: the first 2000 ms of audio
// only set the reference, the next 2000 ms report the wall time they took.
TEST(LoopHealthMonitorTest, ReportsOnlyAtTheSecondTwoSecondsOfAudio) {
  test::FakeClock clock;
  LoopHealthMonitor monitor;
  AudioFrame frame;
  Shape(&frame, {1920});
  int64_t at_100th = 0;
  for (int call = 1; call <= 200; ++call) {
    clock.AdvanceMs(25);
    uint32_t elapsed = 77;
    const bool reported = monitor.OnFrame(&frame, &elapsed);
    if (call == 100) at_100th = clock.MonotonicMs();
    if (call < 200) {
      ASSERT_FALSE(reported) << "call " << call;
      ASSERT_EQ(elapsed, 0u);
    } else {
      EXPECT_TRUE(reported);
      EXPECT_EQ(elapsed, static_cast<uint32_t>(clock.MonotonicMs() - at_100th));
      EXPECT_EQ(elapsed, 2500u);
    }
  }
  EXPECT_EQ(monitor.accumulated_ms, 0.0f);
}

TEST(LoopHealthMonitorTest, FramesWithoutAFormatAddNothingButStillCheck) {
  test::FakeClock clock;
  LoopHealthMonitor monitor;
  uint32_t elapsed = 5;
  EXPECT_FALSE(monitor.OnFrame(nullptr, &elapsed));
  EXPECT_EQ(elapsed, 5u);
  AudioFrame frame;
  for (const FrameShape& shape : {FrameShape{1920, 0}, FrameShape{1920, 16, 0}, FrameShape{1920, 4}}) {
    Shape(&frame, shape);
    EXPECT_FALSE(monitor.OnFrame(&frame, &elapsed));
    EXPECT_EQ(elapsed, 0u);
  }
  EXPECT_EQ(monitor.accumulated_ms, 0.0f);
  // Audio gathered earlier is still checked when a formatless frame comes.
  monitor.accumulated_ms = 2000.0f;
  Shape(&frame, {1920, 0});
  EXPECT_FALSE(monitor.OnFrame(&frame, &elapsed));
  EXPECT_EQ(monitor.last_report_tick, static_cast<uint64_t>(clock.MonotonicMs()));
}

}  // namespace loop_health_monitor_test
}  // namespace zomirel::audio
