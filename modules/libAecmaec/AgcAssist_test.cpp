/*
 * Exercises the assist block on zero-initialised states, one function at a time, and ends with a
 * check of the gain curve's limiter setter. The expected values fix the exact boundaries: the
 * frame on which the hold ends, the two jump thresholds, and the settings that give an offset.
 */
#include "modules/libAecmaec/AgcAssist.h"

#include <gtest/gtest.h>

#include "modules/libAecmaec/AgcGainCurve.h"

namespace zomirel {
namespace agc_assist_test {

TEST(AgcAssistTest, ActiveFrameIsHeldForTwentyFrames) {
  AgcAssist a{};
  AgcAssist_Update(&a, 0, 1);
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(a.kind, 0);
  for (int i = 1; i <= 19; ++i) {
    AgcAssist_Update(&a, 0, 0);
    EXPECT_EQ(a.active, 1) << i;
  }
  AgcAssist_Update(&a, 0, 0);
  EXPECT_EQ(a.active, 0);
  EXPECT_EQ(a.holdFrames, 0);
  // With the hold already at 0, a further inactive frame must leave the state off and not count
  // below zero.
  AgcAssist_Update(&a, 0, 0);
  EXPECT_EQ(a.active, 0);
}

TEST(AgcAssistTest, OtherSelectorsReuseTheLastDecisionAndSetKind) {
  AgcAssist a{};
  AgcAssist_Update(&a, 0, 1);
  // Fifty frames is well past the 20-frame hold, so the state can last only because each call
  // refills it from the remembered decision.
  for (int i = 0; i < 50; ++i) {
    AgcAssist_Update(&a, 1, 0);
    ASSERT_EQ(a.holdFrames, kAgcAssistHoldFrames);
    ASSERT_EQ(a.active, 1);
  }
  EXPECT_EQ(a.frozen, 1);
  EXPECT_EQ(a.kind, 0);
  // Selector 2 sets kind to 2 even while the state is active, unlike selector 1 above, which gave
  // 0.
  AgcAssist_Update(&a, 2, 0);
  EXPECT_EQ(a.kind, 2);

  AgcAssist quiet{};
  AgcAssist_Update(&quiet, 3, 1);  // no selector-0 decision yet
  EXPECT_EQ(quiet.active, 0);
  EXPECT_EQ(quiet.kind, 3);
  EXPECT_EQ(quiet.lastVad, 0);
}

TEST(AgcAssistTest, JumpTestWaitsForTheInputScaleAndUsesTwoThresholds) {
  struct Case {
    float scale, cap;
    int32_t flag;
    float value;
    int32_t jump;
  } cases[] = {{1.0f, 2.0f, 1, 5.0f, 0},  {2.0f, 2.0f, 1, 1.16f, 1}, {2.0f, 2.0f, 1, 1.14f, 0},
               {2.0f, 2.0f, 0, 1.3f, 0},  {2.0f, 2.0f, 0, 1.41f, 1}, {3.0f, 2.0f, 7, 1.5f, 1}};
  for (const Case& c : cases) {
    AgcAssist a{};
    a.referenceRatio = 1.0f;
    a.inputScale = c.scale;
    a.inputScaleCap = c.cap;
    // Starts from the opposite of the expected flag, so a call that failed to write it would be
    // caught.
    a.jumpFlag = 1 - c.jump;
    AgcAssist_CheckJump(&a, c.flag, c.value);
    EXPECT_EQ(a.jumpFlag, c.jump) << c.flag << " " << c.value;
  }
}

TEST(AgcAssistTest, ApplySetsOffsetAdjustmentsAndPublishedCopies) {
  AgcAssist a{};
  AgcAssist_Update(&a, 1, 0);
  a.jumpFlag = 1;
  AgcAssist_Apply(&a, 2);
  EXPECT_EQ(a.offsetDb, 3.0f);
  EXPECT_EQ(a.adjustDb[0], -3.0f);
  EXPECT_EQ(a.adjustDb[3], 200.0f);
  EXPECT_EQ(a.frozenOut, 1);
  EXPECT_EQ(a.kindOut, 1);

  AgcAssist_Apply(&a, 0);
  EXPECT_EQ(a.offsetDb, 0.0f);
  for (float v : a.adjustDb) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(a.frozenOut, 0);
  EXPECT_EQ(a.kindOut, 0);

  a.jumpFlag = 0;
  AgcAssist_Apply(&a, 3);
  EXPECT_EQ(a.offsetDb, 0.0f);
  // The clearing call left the working selector at 1, so it is published again here although
  // setting 3 gives no offset.
  EXPECT_EQ(a.frozenOut, 1);

  struct Case {
    int32_t frozen, setting;
    float offset;
  } cases[] = {{0, 2, 2.0f}, {1, 2, 3.0f}, {0, 1, 0.0f}, {5, 1, 3.0f}, {1, 0, 0.0f}, {1, 3, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(AgcAssist_OffsetDb(c.frozen, c.setting), c.offset);
}

TEST(AgcAssistTest, LimiterKneeSetter) {
  AgcGainCurve curve{};
  // A count other than 1 shows that the first call, which returns 0, leaves the curve alone, and
  // that the next one replaces the count.
  curve.params.pointCount = 3;
  EXPECT_EQ(AgcCurve_SetLimiter(&curve, 0, -20.0f, 0.5f), 0);
  EXPECT_EQ(curve.params.pointCount, 3);
  EXPECT_EQ(AgcCurve_SetLimiter(&curve, 2, -60.0f, 0.5f), 1);
  EXPECT_EQ(curve.params.pointCount, 1);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -36.0f);
  EXPECT_FLOAT_EQ(curve.params.points[0].y, -36.0f);
  EXPECT_FLOAT_EQ(curve.params.levelAtFullScale, -34.92f);
  // With second argument 2, a request of -10 is expected at -6 and the earlier -60 at -36; with 1,
  // -10 is expected unchanged.
  EXPECT_EQ(AgcCurve_SetLimiter(&curve, 2, -10.0f, 0.5f), 1);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -6.0f);
  EXPECT_EQ(AgcCurve_SetLimiter(&curve, 1, -10.0f, 0.5f), 1);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -10.0f);
  EXPECT_FLOAT_EQ(curve.params.levelAtFullScale, -5.0f);
}

}  // namespace
}  // namespace zomirel
