#include "modules/libAecmaec/LevelActivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace level_activity_test {

LevelActivity Make(int32_t channels, int32_t rate) {
  LevelActivity s{};
  s.channels = channels;
  s.sampleRate = rate;
  LevelActivity_Init(&s);
  LevelActivity_Reset(&s);
  return s;
}

int16_t AtDb(double db) { return static_cast<int16_t>(std::lround(32768.0 * std::pow(10.0, db / 20.0))); }

TEST(LevelActivityTest, ResetAndInitValues) {
  LevelActivity s = Make(2, 16000);
  EXPECT_EQ(s.activeFlag, 1);
  EXPECT_EQ(s.hangover, 11);
  EXPECT_EQ(s.maxLevelDb, -95.0f);
  EXPECT_EQ(s.meanLevelDb, -95.0f);
  EXPECT_EQ(s.recentMeans[99], -140.0f);
  EXPECT_EQ(s.selector, -1.0f);
  EXPECT_EQ(s.decisionState[1], 1);
  EXPECT_EQ(s.meter.releaseMs, 300.0f);
  EXPECT_EQ(s.meter.channels, 2);
  EXPECT_EQ(s.meter.lastDb, -150.0f);
}

TEST(LevelActivityTest, ThresholdOverALowFloorIsLimitedToMinus50) {
  struct Case {
    double frameDb;
    int32_t active;
  } cases[] = {{-30.0, 1}, {-45.0, 1}, {-55.0, 0}};
  for (const Case& c : cases) {
    LevelActivity s = Make(1, 16000);
    s.floorDb = -60.0f;
    std::vector<int16_t> frame(320, AtDb(c.frameDb));
    LevelActivity_Process(&s, frame.data(), 320);
    EXPECT_NEAR(s.meanLevelDb, c.frameDb, 0.05) << c.frameDb;
    EXPECT_NEAR(s.maxLevelDb, c.frameDb, 0.05);
    EXPECT_FLOAT_EQ(s.floorDb, -60.0f);
    EXPECT_EQ(s.activeFlag, c.active) << c.frameDb;
  }
}

TEST(LevelActivityTest, FrameMeanAndLoudestOverStereoFrames) {
  LevelActivity s = Make(2, 16000);
  // Three stereo frames, each louder (the meter follows a rise at once); the
  // louder channel of each frame counts.
  const int16_t samples[6] = {100, AtDb(-30), AtDb(-20), 5, static_cast<int16_t>(-AtDb(-10)), 0};
  LevelActivity_Process(&s, samples, 6);
  EXPECT_NEAR(s.meanLevelDb, (-30.0 - 20.0 - 10.0) / 3.0, 0.05);
  EXPECT_NEAR(s.maxLevelDb, -10.0, 0.05);

  LevelActivity three = Make(3, 16000);
  LevelActivity_Process(&three, samples, 6);
  EXPECT_EQ(three.meanLevelDb, -95.0f);  // refused, unchanged
  LevelActivity_Process(&s, samples, 0);
  EXPECT_NEAR(s.maxLevelDb, -10.0, 0.05);
  std::vector<int16_t> too_long(4000, 1000);
  LevelActivity_Process(&s, too_long.data(), 4000);
  EXPECT_NEAR(s.maxLevelDb, -10.0, 0.05);
}

TEST(LevelActivityTest, SecondVariantKeepsRecentMeansAndRestartsFromThem) {
  LevelActivity s = Make(1, 16000);
  const std::vector<int16_t> loud(320, AtDb(-10.0));
  const std::vector<int16_t> quiet(320, AtDb(-60.0));
  EXPECT_EQ(LevelActivity_ProcessB(&s, loud.data(), 320, -20.0f, 1.0f), 1);
  EXPECT_NEAR(s.recentMeans[3], -10.0, 0.05);
  EXPECT_EQ(s.recentMeans[2], -140.0f);
  EXPECT_EQ(s.hangover, 100);
  // A second of quiet frames: the meter settles at -60 dB and the means
  // shift through the last four places.
  for (int i = 0; i < 50; ++i) LevelActivity_ProcessB(&s, quiet.data(), 320, -20.0f, 0.0f);
  EXPECT_NEAR(s.recentMeans[0], -60.0, 0.1);
  EXPECT_NEAR(s.recentMeans[3], -60.0, 0.1);
  EXPECT_EQ(s.activeFlag, 0);
  // A loud mean two frames back is among the previous three and restarts
  // the decision (y set); one frame later it has left them and the
  // hangover runs down instead.
  s.recentMeans[1] = -10.0f;
  EXPECT_EQ(LevelActivity_ProcessB(&s, quiet.data(), 320, -20.0f, 1.0f), 1);
  EXPECT_EQ(s.hangover, 100);
  EXPECT_EQ(s.recentMeans[0], -10.0f);
  LevelActivity_ProcessB(&s, quiet.data(), 320, -20.0f, 1.0f);
  EXPECT_EQ(s.hangover, 99);
  EXPECT_EQ(s.activeFlag, 0);
  EXPECT_EQ(LevelActivity_ProcessB(&s, loud.data(), 0, -20.0f, 1.0f), 0);
  EXPECT_EQ(LevelActivity_ProcessB(&s, nullptr, 320, -20.0f, 1.0f), 0);
}

TEST(LevelActivityTest, SecondVariantWithASelectorHoldsAfterAnOnset) {
  LevelActivity s = Make(1, 16000);
  s.selector = 1.0f;
  // Quiet, then two frames that rise within themselves: the second is an
  // onset and starts the 200 ms hold.
  std::vector<int16_t> rising(320);
  for (int i = 0; i < 320; ++i) rising[i] = AtDb(i < 160 ? -24.0 : -16.0);
  const std::vector<int16_t> silence(320, 0);
  for (int i = 0; i < 5; ++i) LevelActivity_ProcessB(&s, silence.data(), 320, -20.0f, 0.0f);
  LevelActivity_ProcessB(&s, rising.data(), 320, -20.0f, 0.0f);
  LevelActivity_ProcessB(&s, rising.data(), 320, -20.0f, 0.0f);
  EXPECT_EQ(s.holdMs, 200);
  EXPECT_EQ(LevelActivity_ProcessB(&s, silence.data(), 320, -20.0f, 0.0f), 1);
  EXPECT_EQ(s.holdMs, 180);
}

TEST(LevelActivityTest, ThirdVariantStartsSpeechOnlyWithZAbove1Point2) {
  const std::vector<int16_t> loud(320, AtDb(-12.0));
  for (float z : {1.0f, 2.0f}) {
    LevelActivity s = Make(1, 16000);
    s.activeFlag = 0;
    s.hangover = 0;
    const int32_t speech = LevelActivity_ProcessC(&s, loud.data(), 320, -10.0f, z);
    EXPECT_EQ(speech, z > 1.2f ? 1 : 0) << z;
    EXPECT_EQ(s.activeFlag, speech) << z;
    EXPECT_NEAR(s.meanLevelDb, -12.0, 0.05);
    EXPECT_EQ(LevelActivity_ProcessC(&s, loud.data(), 0, -10.0f, z), 0);
  }
}

TEST(LevelEvidenceTest, InactiveFramesDrainAndActiveFramesTrigger) {
  LevelEvidence ev{};
  ev.p0 = 132.0f;
  ev.p1 = 0.0f;
  ev.p2 = 1.0f;
  ev.p3 = 0.0f;
  LevelEvidence_Reset(&ev);
  // Loud frame over a high floor: 40 ms of evidence reaches 20 x (132 - 130).
  EXPECT_EQ(LevelEvidence_Update(&ev, nullptr, 1, -10.0f, -20.0f, -20.0f), 1);
  EXPECT_EQ(ev.evidenceMs, 40);
  EXPECT_EQ(ev.triggered, 1);

  ev.evidenceMs = 1000;
  const int32_t expect[] = {760, 520, 280, 40, 0, 0};
  for (int32_t e : expect) {
    LevelEvidence_Update(&ev, nullptr, 0, -60.0f, -50.0f, -60.0f);
    EXPECT_EQ(ev.evidenceMs, e);
  }
  EXPECT_EQ(ev.triggered, 1);  // a miss keeps the trigger

  // Before the trigger the evidence stops at 26000, after it at 28000.
  LevelEvidence big{};
  big.p0 = 2000.0f;
  big.p2 = 100.0f;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(LevelEvidence_Update(&big, nullptr, 1, -10.0f, -20.0f, -5.0f), 0);
  }
  EXPECT_EQ(big.evidenceMs, 26000);
  big.triggered = 1;
  LevelEvidence_Update(&big, nullptr, 1, -10.0f, -20.0f, -5.0f);
  EXPECT_EQ(big.evidenceMs, 28000);
}

TEST(LevelEvidenceTest, WideGapBetweenFrameAndFloorAddsNothing) {
  struct Case {
    float a, b;
    int32_t gained;
  } cases[] = {{-10.0f, -36.0f, 0},  {-10.0f, -40.0f, 0}, {-10.0f, -30.0f, 20},
               {-10.0f, -25.0f, 40}, {-15.0f, -45.0f, 0}, {-25.0f, -50.0f, 20}};
  for (const Case& c : cases) {
    LevelEvidence ev{};
    ev.p0 = 1000.0f;
    ev.evidenceMs = 500;
    LevelEvidence_Update(&ev, nullptr, 1, c.a, c.b, -60.0f);
    EXPECT_EQ(ev.evidenceMs - 500, c.gained) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace zomirel
