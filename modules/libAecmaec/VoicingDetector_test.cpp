/*
 * Checks the lag choice on hand-made peaks, then the whole detector on a buzz, silence and noise.
 * Make runs Init before Config, and the three signals get separate detectors because filter state
 * outlasts a frame. The disabled case comes last and reuses the buzz detector.
 */
#include "modules/libAecmaec/VoicingDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zomirel {
namespace voicing_detector_test {

TEST(VoicingDetectorTest, ChoiceFavoursShorterLagsWithinFourPercent) {
  struct Case {
    float peaks[3];
    int32_t lags[3];
    int32_t lag;
    float score;
  } cases[] = {
      {{0.9f, 0.88f, 0.5f}, {120, 60, 30}, 60, 1.64f},   // 0.88 >= 0.864, 0.5 < 0.8448
      {{0.9f, 0.86f, 0.5f}, {120, 60, 30}, 120, 1.653333f},
      {{0.9f, 0.88f, 0.85f}, {120, 60, 30}, 30, 1.726667f},
      {{0.2f, 0.1f, 0.3f}, {90, 45, 22}, 22, 0.5f},
  };
  // Row two misses narrowly: 0.86 is below 0.96 * 0.9 = 0.864, so lag 120 stays, with score 2.26 /
  // 3 + 0.9 = 1.6533.
  for (const Case& c : cases) {
    float score = 0;
    EXPECT_EQ(VoicingDetector_Choose(c.peaks, c.lags, &score), c.lag);
    EXPECT_NEAR(score, c.score, 1e-5);
  }
}

std::unique_ptr<VoicingDetectorState> Make() {
  auto st = std::make_unique<VoicingDetectorState>();
  VoicingDetector_Init(st.get());
  EXPECT_EQ(VoicingDetector_Config(st.get()), 0);
  EXPECT_EQ(st->energyThresholdDb, 35.0f);
  return st;
}

TEST(VoicingDetectorTest, PeriodicFrameGivesItsPeriodQuietOrNoiseGivesZero) {
  auto st = Make();
  // A low-passed buzz with a period of 64 samples (250 Hz at 16 kHz).
  std::vector<int16_t> x(160 * 10);
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    // The amplitudes 1, 1/2, 1/3 and 1/4 add up to at most 2.083, so the scaled peak of about
    // 12500 fits 16 bits.
    for (int h = 1; h <= 4; ++h) v += std::cos(2 * M_PI * h * i / 64.0) / h;
    x[i] = static_cast<int16_t>(6000 * v);
  }
  int32_t lag = 0;
  for (int f = 0; f < 10; ++f) lag = VoicingDetector_Process(st.get(), &x[160 * f]);
  // Lag 128 spans two periods and matches about as well; the preference for shorter lags settles
  // on 64.
  EXPECT_EQ(lag, 64);
  EXPECT_GT(st->score, 1.0f);

  // Silence (on a fresh detector: the filters ring after loud input).
  auto quiet = Make();
  std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(VoicingDetector_Process(quiet.get(), silence.data()), 0);
  EXPECT_EQ(quiet->score, 0.0f);

  auto noisy = Make();
  uint32_t seed = 99;
  std::vector<int16_t> noise(160);
  int voiced = 0;
  for (int f = 0; f < 20; ++f) {
    for (auto& s : noise) {
      seed = seed * 1664525u + 1013904223u;
      // Values run from -10000 to 9999, and the fixed seed makes them repeatable.
      s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 20000 - 10000);
    }
    voiced += VoicingDetector_Process(noisy.get(), noise.data()) != 0;
  }
  EXPECT_LE(voiced, 2);

  // A disabled detector reports nothing.
  st->enabled = 0;
  // The frame is the loud buzz again, so the zero comes from the flag and not from the level.
  EXPECT_EQ(VoicingDetector_Process(st.get(), &x[0]), 0);
}

}  // namespace
}  // namespace zomirel
