#include "modules/libAecmaec/LevelStats.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace level_stats_test {

LevelStats Make(int32_t rate) {
  LevelStats stats{};
  stats.sampleRate = rate;
  stats.ringLength = 3;
  LevelStats_Reset(&stats);
  return stats;
}

// One 10-level frame at a constant level.
void Add(LevelStats* stats, float db) {
  std::vector<float> levels(10, db);
  LevelStats_Update(stats, levels.data(), 10);
}

TEST(LevelStatsTest, ResetFillsTheRingWithTheFloor) {
  LevelStats stats = Make(8000);
  EXPECT_FLOAT_EQ(stats.ring[0], -24000.0f);
  EXPECT_FLOAT_EQ(stats.ring[4], -24000.0f);
  EXPECT_FLOAT_EQ(stats.ringTotal, -72000.0f);
  EXPECT_EQ(LevelStats_Estimate(&stats), kLevelStatsEmpty);
}

TEST(LevelStatsTest, ShortTermLevelFillsOneDbBins) {
  LevelStats stats = Make(8000);
  stats.ringTotal = 0.0f;  // start from a silent-free window for easy numbers
  for (float& r : stats.ring) r = 0.0f;
  Add(&stats, -20.5f);  // window mean (-205 + 0 + 0) / 30
  EXPECT_EQ(stats.binCount[6], 1);
  EXPECT_NEAR(stats.binMeanDb[6], -205.0f / 30, 1e-5);
  Add(&stats, -20.5f);
  Add(&stats, -20.5f);  // window now full of -20.5
  EXPECT_EQ(stats.binCount[20], 1);
  EXPECT_FLOAT_EQ(stats.binMeanDb[20], -20.5f);
  EXPECT_EQ(stats.ringIndex, 0);
  for (int i = 0; i < 3; ++i) Add(&stats, 3.0f);  // a window above 0 dB goes to bin 0
  EXPECT_EQ(stats.binCount[0], 1);
  EXPECT_FLOAT_EQ(stats.binMeanDb[0], 3.0f);
  // Windows at -64.7, -132.3 and -200 (raised to -150): all in the last bin.
  for (int i = 0; i < 3; ++i) Add(&stats, -200.0f);
  EXPECT_EQ(stats.binCount[39], 3);
  EXPECT_NEAR(stats.binMeanDb[39], (-194.0f / 3 - 397.0f / 3 - 150.0f) / 3, 1e-3);
  EXPECT_EQ(stats.frameCount, 9);
}

TEST(LevelStatsTest, EstimateSentinelsAndWeightedMean) {
  LevelStats stats = Make(8000);
  // Only very quiet frames: the scan finds nothing before the last bin.
  for (int i = 0; i < 5; ++i) Add(&stats, -120.0f);
  EXPECT_EQ(stats.binCount[39], 5);
  EXPECT_EQ(LevelStats_Estimate(&stats), stats.binMeanDb[39]);

  LevelStats none = Make(8000);
  none.frameCount = 4;  // frames counted, yet no bin holds any
  EXPECT_EQ(LevelStats_Estimate(&none), kLevelStatsNoEstimate);

  // Bin 0 stops the scan at once.
  LevelStats loud = Make(8000);
  loud.frameCount = 10;
  loud.binCount[0] = 1;
  loud.binMeanDb[0] = -0.4f;
  EXPECT_EQ(LevelStats_Estimate(&loud), -0.4f);

  // Stop in bin 5 (share 0.02): count-weighted mean of bins 0..5.
  LevelStats speech = Make(8000);
  speech.frameCount = 1000;
  speech.binCount[2] = 5;  // share 0.005: not enough to stop, next share 0
  speech.binMeanDb[2] = -2.5f;
  speech.binCount[5] = 20;
  speech.binMeanDb[5] = -5.5f;
  speech.binCount[30] = 975;
  speech.binMeanDb[30] = -30.2f;
  EXPECT_FLOAT_EQ(LevelStats_Estimate(&speech), (5 * -2.5f + 20 * -5.5f) / 25);

  // A share above 0.0078 stops when the next bin rises.
  LevelStats rising = Make(8000);
  rising.frameCount = 1000;
  rising.binCount[3] = 8;
  rising.binMeanDb[3] = -3.5f;
  rising.binCount[4] = 11;
  rising.binMeanDb[4] = -4.5f;
  rising.binCount[30] = 981;
  EXPECT_FLOAT_EQ(LevelStats_Estimate(&rising), -3.5f);
}

TEST(LevelStatsTest, ScorePointsAndInverse) {
  struct {
    float db, score;
  } points[] = {{-150, 0}, {-38, 0.5f}, {-23.5f, 1.5f}, {-13.5f, 2.5f}, {-6.8f, 3.5f}, {-2.5f, 4.4f}, {0, 4.75f},
                {-10.15f, 3.0f}, {2.0f, 5.03f}, {-94.0f, 0.25f}};
  for (const auto& p : points) {
    EXPECT_NEAR(Level_DbToScore(p.db), p.score, 1e-5) << p.db;
    EXPECT_NEAR(Level_ScoreToDb(p.score), p.db, 1e-4) << p.score;
  }
  for (float db = -160.0f; db < 5.0f; db += 0.37f) EXPECT_NEAR(Level_ScoreToDb(Level_DbToScore(db)), db, 1e-3) << db;
}

}  // namespace
}  // namespace zomirel
