/*
 * Checks meter readings against 20 log10 of known peaks, and the fall against the rate the meter
 * computed for itself. Make sets the rates before LevelMeter_Init and resets afterwards, so a
 * meter starts at -150 dB. Tests that feed one meter several times rely on lastDb carrying over,
 * or reset it where that would disturb a reading. The threaded test starts meters side by side to
 * check the shared table.
 */
#include "modules/libAecmaec/LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace zomirel {
namespace level_meter_test {

LevelMeter Make(int32_t channels, int32_t rate, float release_ms) {
  LevelMeter meter{};
  meter.channels = channels;
  meter.sampleRate = rate;
  meter.releaseMs = release_ms;
  LevelMeter_Init(&meter);
  LevelMeter_Reset(&meter);
  return meter;
}

TEST(LevelMeterTest, TableAndFullScaleReadings) {
  LevelMeter meter = Make(1, 16000, 250);
  EXPECT_FLOAT_EQ(meter.decayDbPerSample, 80000.0f / (16000.0f * 250.0f));
  EXPECT_EQ(meter.lastDb, -150.0f);
  const float* table = LevelMeter_DbTable();
  EXPECT_TRUE(std::isinf(table[0]) && table[0] < 0);
  EXPECT_EQ(table[32768], 0.0f);

  const int16_t s16[3] = {-32768, 16384, 32767};
  float levels[3];
  LevelMeter meter16 = Make(1, 16000, 250);
  // Each on its own, so that the fall of the meter does not hide it.
  for (int i = 0; i < 3; ++i) {
    LevelMeter_Reset(&meter16);
    LevelMeter_ProcessS16(&meter16, s16 + i, 1, levels + i);
  }
  EXPECT_FLOAT_EQ(levels[0], 0.0f);
  EXPECT_NEAR(levels[1], -6.0206f, 1e-4);
  EXPECT_NEAR(levels[2], 20 * std::log10(32767.0 / 32768), 1e-5);

  const int32_t s32[2] = {65536, INT32_MIN};
  // 65536 is twice full scale, hence +6.02 dB; INT32_MIN is 65536 times full scale, about +96.3
  // dB, and lies above the falling line.
  LevelMeter_Process(&meter, s32, 1, levels);
  EXPECT_NEAR(levels[0], 6.0206f, 1e-4);
  LevelMeter_Process(&meter, s32 + 1, 1, levels);
  EXPECT_NEAR(levels[0], 20 * std::log10(65536.0), 1e-3);
}

TEST(LevelMeterTest, FallsLinearlyAfterAPeak) {
  // 8000 Hz and 100 ms give 80000 / (8000 x 100) = 0.1 dB per frame, so the 49 frames after the
  // peak end at -4.9 dB.
  LevelMeter meter = Make(1, 8000, 100);
  const float decay = meter.decayDbPerSample;
  std::vector<int16_t> block(50, 0);
  block[0] = -32768;
  std::vector<float> levels(block.size());
  LevelMeter_ProcessS16(&meter, block.data(), 50, levels.data());
  EXPECT_EQ(levels[0], 0.0f);
  float expected = 0.0f;
  for (int k = 1; k < 50; ++k) {
    expected -= decay;
    EXPECT_FLOAT_EQ(levels[k], expected) << k;
  }
  EXPECT_EQ(meter.lastDb, levels[49]);
  // A peak below the falling line (-4.9 dB) does not stop the fall; one
  // above it is taken at once.
  const int16_t peaks[2] = {16384, 30000};
  // 16384 is -6.02 dB, below the line at about -5.0, so the fall goes on; 30000 is about -0.77 dB
  // and is taken.
  LevelMeter_ProcessS16(&meter, peaks, 2, levels.data());
  EXPECT_FLOAT_EQ(levels[0], expected - decay);
  EXPECT_NEAR(levels[1], 20 * std::log10(30000.0 / 32768), 1e-4);
}

TEST(LevelMeterTest, StereoTakesTheLouderChannelPerFrame) {
  LevelMeter meter = Make(2, 8000, 300);
  const int16_t frames[4] = {100, -16384, 16384, 3};
  float levels[2];
  LevelMeter_ProcessS16(&meter, frames, 4, levels);
  EXPECT_NEAR(levels[0], -6.0206f, 1e-4);
  // The second frame has the same peak as the first and beats the slightly fallen level.
  EXPECT_NEAR(levels[1], -6.0206f, 1e-4);

  LevelMeter bad = Make(3, 8000, 300);
  float untouched[2] = {7.0f, 7.0f};
  LevelMeter_ProcessS16(&bad, frames, 4, untouched);
  EXPECT_EQ(untouched[0], 7.0f);
  EXPECT_EQ(bad.lastDb, -150.0f);
  EXPECT_TRUE(std::isnan(LevelMeter_MeanS16(&bad, frames, 4)));
}

// The mean covers every frame, also beyond the 1056-frame scratch.
TEST(LevelMeterTest, MeanOfLongBlocks) {
  LevelMeter meter = Make(1, 48000, 250);
  std::vector<int16_t> loud(3000, 16384);
  EXPECT_NEAR(LevelMeter_MeanS16(&meter, loud.data(), 3000), -6.0206f, 1e-4);
  LevelMeter stereo = Make(2, 48000, 250);
  std::vector<int16_t> mixed(2 * 2000, 0);
  for (size_t i = 2 * 1500; i < mixed.size(); i += 2) mixed[i + 1] = -32768;  // last 500 frames at 0 dB
  LevelMeter_Reset(&stereo);
  const float mean = LevelMeter_MeanS16(&stereo, mixed.data(), 4000);
  // The silent frames fall from -150 by about 0.00667 dB each and average near -155; they are 1500
  // of 2000 frames, so the mean is about -116.25. The loud frames add 0.
  EXPECT_NEAR(mean, 500.0f * 0.0f / 2000 + 1500.0f * (-150.0f - 0.5f * 1501 * stereo.decayDbPerSample) / 2000, 0.5);
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace level_meter_test {

TEST(LevelMeterTest, MetersStartedOnSeveralThreadsReadTheSameTable) {
  // Sized in advance so that each thread writes its own element without moving the others; the
  // values are read after the joins.
  std::vector<float> readings(8, 0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&readings, t] {
      LevelMeter meter{};
      meter.channels = 1;
      meter.sampleRate = 16000;
      meter.releaseMs = 300.0f;
      LevelMeter_Init(&meter);
      LevelMeter_Reset(&meter);
      const int16_t s[1] = {16384};
      LevelMeter_ProcessS16(&meter, s, 1, &readings[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (float r : readings) EXPECT_NEAR(r, -6.0206f, 1e-3);
  EXPECT_NEAR(LevelMeter_DbTable()[16384], -6.0206f, 1e-3);
}

}  // namespace
}  // namespace zomirel
