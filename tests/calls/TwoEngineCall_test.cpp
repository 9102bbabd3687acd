#include "tests/calls/TwoEngineCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/audiohw/VirtualAudioSignal.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/video/PixelBuffer.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::test {
namespace {

using platform::audiohw::ClockBeeps;
using platform::capture::VirtualCamera;

// ---- the readers ----

// The camera's picture of `stamp` as a coder may give it back: levels
// squeezed into the video range and some noise added.
std::vector<uint8_t> CodedLuma(uint32_t stamp, int width, int height) {
  auto buffer = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  buffer->Lock(0);
  VirtualCamera::Draw(*buffer, stamp, VirtualCamera::StampBandTop(height));
  std::vector<uint8_t> luma(static_cast<size_t>(width) * static_cast<size_t>(height));
  const uint8_t* plane = buffer->BaseAddressOfPlane(0);
  const size_t stride = buffer->BytesPerRowOfPlane(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int level = 16 + plane[static_cast<size_t>(y) * stride + static_cast<size_t>(x)] * 219 / 255;
      const int noise = ((x * 7 + y * 13) % 9) - 4;
      luma[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(level + noise);
    }
  }
  buffer->Unlock(0);
  return luma;
}

TEST(PictureStampTest, ReadsTheStampBackThroughCodingAndRefusesAnUnclearCell) {
  const uint32_t stamp = VirtualCamera::ClockStamp(201, 98765432100LL);
  EXPECT_EQ(stamp >> VirtualCamera::kStampMsBits, 201u);
  EXPECT_EQ(stamp & VirtualCamera::kStampMsMask, 98765u);
  // Milliseconds past 2^24 wrap within the low bits.
  EXPECT_EQ(VirtualCamera::ClockStamp(257, (int64_t{1} << 24) * 1000000 + 5000000), (1u << 24) | 5u);
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{640, 480}, {640, 360}, {1280, 720}}) {
    std::vector<uint8_t> luma = CodedLuma(stamp, width, height);
    uint32_t read = 0;
    ASSERT_TRUE(ReadPictureStamp(luma.data(), width, height, width, &read)) << width << "x" << height;
    EXPECT_EQ(read, stamp) << width << "x" << height;
    // A cell smeared to grey (a picture not whole) is no stamp.
    const int cell_width = width / VirtualCamera::kCounterCells;
    for (int y = height / 2 - 8; y < height / 2 + 8; ++y) {
      for (int x = 5 * cell_width; x < 6 * cell_width; ++x) luma[static_cast<size_t>(y * width + x)] = 128;
    }
    EXPECT_FALSE(ReadPictureStamp(luma.data(), width, height, width, &read)) << width << "x" << height;
  }
}

// Playout of the member's beeps `delay_ms` late, in 10 ms chunks handed
// over at their times, starting at `start_ms`, `ms` long.
PlayoutRecording Heard(double start_ms, double ms, double delay_ms, float gain) {
  PlayoutRecording heard;
  heard.rate = 48000;
  const size_t chunk = 480;
  for (size_t i = 0; static_cast<double>(i) < ms * 48; ++i) {
    if (i % chunk == 0) heard.chunks.push_back({i, start_ms + static_cast<double>(i) / 48});
    const double at_ms = start_ms + static_cast<double>(i) / 48 - delay_ms;
    heard.samples.push_back(gain * ClockBeeps::ValueAt(static_cast<int64_t>(at_ms * 1e6)));
  }
  return heard;
}

TEST(BeepOnsetTest, FindsEachBeepAtItsDelayOnlyAtItsOwnPitch) {
  const double start = 1000000;  // a clock reading, ms
  const double period = static_cast<double>(ClockBeeps::kPeriodMs);
  for (const double delay : {0.0, 37.0, 180.0, 650.0}) {
    const PlayoutRecording heard = Heard(start, 2500, delay, 0.2f);
    const int64_t beep = static_cast<int64_t>(start / period) + 2;
    const double sent = static_cast<double>(beep) * period;
    const double onset = FindBeepOnset(heard, ClockBeeps::FrequencyOf(beep), sent, 1200);
    EXPECT_NEAR(onset - sent, delay, 4.0) << "delay " << delay;
  }
  // Silence, or another beep's pitch alone, is no onset.
  const PlayoutRecording silent = Heard(start, 2500, 0, 0.0f);
  EXPECT_LT(FindBeepOnset(silent, ClockBeeps::FrequencyOf(0), start, 1200), 0);
  const PlayoutRecording heard = Heard(start, 2500, 0, 0.2f);
  EXPECT_LT(FindBeepOnset(heard, 450.0, start, 1200), 0);
}

// ---- the call ----

TEST(TwoEngineCallTest, PicturesAndBeepsArriveWholeAtFivePercentLoss) {
  std::string why;
  if (!StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  TwoEngineCallOptions options;
  options.member_program = QUMO_DEMO_MEMBER_PROGRAM;
  options.loss = 0.05;
  options.seed = 11;
  // The start (first key frame, the sender's rate finding its level) is
  // left out, slow as it is under the sanitizers.
  options.warm_up_ms = 4000;
  options.measure_ms = 4000;
  const TwoEngineCallResult r = RunTwoEngineCall(options);
  ASSERT_TRUE(r.ok) << r.error;
  // Every picture drawn carries the member's stamp intact, and the ones
  // between them are all there but a few.
  EXPECT_EQ(r.frames_unreadable, 0u);
  // (How many the member's encoder makes depends on the machine's speed,
  // the more under the sanitizers: only a few are asked for.)
  EXPECT_GE(r.frames_shown, 5u);
  // Without repair (parity, resends) a picture of a few packets is lost at
  // 5 % far more often, and the pictures after it wait for a key frame;
  // under the sanitizers a few are dropped late, hence no more than this.
  EXPECT_GE(r.shown_percent(), 75.0) << r.frames_missed << " missed of " << r.frames_shown + r.frames_missed;
  // The member's beeps come out of the playout at their own pitches. Under
  // the sanitizers on a loaded machine the playout falls behind and stretches
  // many of them past recognition, so only their arrival is asserted here;
  // the benchmark counts the share.
  EXPECT_GE(r.beeps_heard, 3u) << r.beeps_missed << " beeps not heard";
  // The receiver's statistics carry its audio jitter buffer's delay.
  EXPECT_TRUE(std::any_of(r.jitter_buffer_delay_ms.begin(), r.jitter_buffer_delay_ms.end(),
                          [](double ms) { return ms > 0; }))
      << r.jitter_buffer_delay_ms.size() << " statistics reports, none with a jitter-buffer delay";
}

}  // namespace
}  // namespace zomirel::test
