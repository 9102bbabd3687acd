/*
 * Checks the static gain curve, the attack/release smoother and the functions that place the knees
 * against known levels and gains. Several tests take a curve from a configured AgcLimiter, then
 * set the keep coefficients to 0 and the input ones to 1, so that the gain of a frame depends on
 * its own level alone. The curve is a plain struct, so tests copy it and edit single fields
 * freely. Where params are filled directly, AgcLimiter_ComputeCurve must run before the knees,
 * slopes and intercepts can be read.
 */
#include "modules/libAecmaec/AgcGainCurve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "modules/libAecmaec/AgcLimiter.h"

namespace zomirel {
namespace agc_gain_curve_test {

// The gain control's own limiter curve (mode 0, one input).
AgcGainCurve AgcCurve(int32_t rate, int32_t channels = 1) {
  // Rate and channel count go in before AgcLimiter_Configure, because the curve copied out at the
  // end must already carry them: the tests read its coefficients and rely on its channel count
  // without setting either.
  AgcLimiter lim{};
  lim.channels = channels;
  lim.sampleRate = rate;
  lim.inputCount = 1;
  lim.mode = 0;
  AgcLimiter_Configure(&lim);
  AgcLimiter_Reset(&lim);
  return lim.curve;
}

// Gains in dB the curve gives to the levels, read through the optional
// output with the smoother bypassed.
std::vector<float> GainsDb(AgcGainCurve curve, const std::vector<float>& levels) {
  // With keep 0 and input 1 the smoother passes the target straight through, so no level in the
  // list affects the gain of the next one. The curve came in by value, so the caller's
  // coefficients stay as they were.
  curve.attackKeep = curve.releaseKeep = 0.0f;
  curve.attackIn = curve.releaseIn = 1.0f;
  curve.outputSelect = 1;
  std::vector<int32_t> samples(levels.size(), 1000);
  std::vector<int16_t> out(levels.size());
  // Prefilled with 123 so that an entry the curve stage failed to write shows up as a wrong gain.
  std::vector<float> gains(levels.size(), 123.0f);
  AgcLimiter_ProcessBlock(&curve, samples.data(), levels.data(),
                          static_cast<int32_t>(levels.size()), out.data(), gains.data());
  return gains;
}

// Below the knee at -1.75 dBFS output equals input. Above it 5 dB of input give 1 dB of output: -1
// dBFS lies 0.75 dB over the knee, so the output is -1.75 + 0.15 = -1.6. That segment reaches 0
// dBFS at 1.4 / 0.2 = 7 dB, and from there the gain is minus the level, which holds the output at
// 0.
TEST(AgcGainCurveTest, LimiterLawIdentityThenFiveToOneThenCeiling) {
  const AgcGainCurve curve = AgcCurve(16000);
  EXPECT_FLOAT_EQ(curve.params.points[1].x, -1.75f);
  EXPECT_NEAR(curve.ceilingLevelDb, 7.0f, 1e-4);
  struct Case {
    float level;
    float outputLevel;
  } cases[] = {{-60.0f, -60.0f}, {-4.5f, -4.5f}, {-1.75f, -1.75f}, {-1.0f, -1.6f},
               {0.0f, -1.4f},    {5.0f, -0.4f},  {6.9f, -0.02f},   {7.5f, 0.0f},
               {20.0f, 0.0f}};
  std::vector<float> levels;
  for (const Case& c : cases) levels.push_back(c.level);
  const std::vector<float> gains = GainsDb(curve, levels);
  for (size_t i = 0; i < levels.size(); ++i) {
    EXPECT_NEAR(levels[i] + gains[i], cases[i].outputLevel, 1e-3) << "level " << levels[i];
  }
}

TEST(AgcGainCurveTest, NotANumberLevelGetsUnityAndOutputsChosenBySelector) {
  AgcGainCurve curve = AgcCurve(16000);
  curve.attackKeep = curve.releaseKeep = 0.0f;
  curve.attackIn = curve.releaseIn = 1.0f;
  // The second level, 20 dB, lies past the ceiling, so its gain is -20 dB or 0.1 linear. It also
  // follows the NaN frame, which shows that the NaN does not carry over into later gains.
  const float levels[2] = {std::numeric_limits<float>::quiet_NaN(), 20.0f};
  const int32_t samples[2] = {1000, 1000};
  int16_t out[2];
  for (int32_t select : {1, 2, 3}) {
    AgcGainCurve c = curve;
    c.outputSelect = select;
    float extra[2] = {0, 0};
    AgcLimiter_ProcessBlock(&c, samples, levels, 2, out, extra);
    const float expect0 = select == 1 ? 0.0f : 1.0f;
    const float expect1 = select == 1 ? -20.0f : 0.1f;
    EXPECT_NEAR(extra[0], expect0, 1e-6) << select;
    EXPECT_NEAR(extra[1], expect1, 1e-6) << select;
  }
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 100);
}

TEST(AgcGainCurveTest, SmootherReaches95PercentInAttackAndReleaseTimes) {
  const AgcGainCurve curve = AgcCurve(48000);
  const int32_t attack_frames = 48, release_frames = 6240;  // 1 ms, 130 ms
  std::vector<float> down(attack_frames, 0.5f), up(release_frames, 1.0f);
  std::vector<float> y(release_frames);
  float state = 1.0f, last = 1.0f;
  AgcGain_Smooth(down.data(), y.data(), &state, &last, attack_frames, curve.attackIn,
                 curve.attackKeep, curve.releaseIn, curve.releaseKeep);
  // Falling from 1.0 to 0.5, 95% of the way leaves 0.05 x 0.5 = 0.025, hence 0.525. It must be
  // reached on frame 48 and not one frame earlier.
  EXPECT_GT(y[attack_frames - 2], 0.525f);
  EXPECT_NEAR(y[attack_frames - 1], 0.525f, 1e-4);
  EXPECT_EQ(last, 0.5f);
  const float start = state;
  // The release starts where the attack ended, near 0.525 and not at 0.5, so the 5% left over is
  // taken from that distance: 1 - 0.05 x 0.475 = 0.976.
  const float reached = 1.0f - 0.05f * (1.0f - start);
  AgcGain_Smooth(up.data(), y.data(), &state, &last, release_frames, curve.attackIn,
                 curve.attackKeep, curve.releaseIn, curve.releaseKeep);
  EXPECT_LT(y[release_frames - 2], reached);
  EXPECT_NEAR(y[release_frames - 1], reached, 1e-4);
  EXPECT_EQ(state, y[release_frames - 1]);
}

TEST(AgcGainCurveTest, ZeroRateGivesHalfCoefficientsAndBypassOnlySaturates) {
  AgcGainCurve curve = AgcCurve(0);
  EXPECT_EQ(curve.attackIn, 0.5f);
  EXPECT_EQ(curve.attackKeep, 0.5f);
  EXPECT_EQ(curve.releaseIn, 0.5f);
  EXPECT_EQ(curve.releaseKeep, 0.5f);

  curve.bypass = 1;
  const int32_t samples[4] = {40000, -40000, 123, -32768};
  // With the curve active a level of 50 dB would cut the samples by 50 dB; 123 coming back
  // unchanged proves that bypass ignores the levels.
  const float levels[4] = {50, 50, 50, 50};
  int16_t out[4];
  AgcLimiter_ProcessBlock(&curve, samples, levels, 4, out, nullptr);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 123);
  EXPECT_EQ(out[3], -32768);
}

TEST(AgcGainCurveTest, StereoFramesShareOneGainAndOtherChannelCountsWriteNothing) {
  AgcGainCurve curve = AgcCurve(16000, 2);
  curve.attackKeep = curve.releaseKeep = 0.0f;
  curve.attackIn = curve.releaseIn = 1.0f;
  const int32_t samples[4] = {1000, -2000, 3000, -4000};
  // One level per frame, not per sample: the count of 4 covers two stereo frames. The second level
  // gives a gain of 0.1 to both of its channels, so 3000 and -4000 become 300 and -400.
  const float levels[2] = {-30.0f, 20.0f};
  int16_t out[4] = {7, 7, 7, 7};
  AgcLimiter_ProcessBlock(&curve, samples, levels, 4, out, nullptr);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], -2000);
  EXPECT_EQ(out[2], 300);
  EXPECT_EQ(out[3], -400);

  curve.channels = 3;
  int16_t untouched[4] = {7, 7, 7, 7};
  AgcLimiter_ProcessBlock(&curve, samples, levels, 4, untouched, nullptr);
  for (int16_t v : untouched) EXPECT_EQ(v, 7);
}

TEST(AgcGainCurveTest, CeilingRuleOnlyOnTheInt32Form) {
  AgcGainCurve curve = AgcCurve(16000);
  curve.attackKeep = curve.releaseKeep = 0.0f;
  curve.attackIn = curve.releaseIn = 1.0f;
  curve.outputSelect = 1;
  // 17 dB is beyond the 7 dB ceiling point. The int32 form answers with -17 dB, while the int16
  // form stays on the last segment: 0.2 x 17 - 1.4 = 2 dB output, a gain of -15 dB.
  const float levels[1] = {17.0f};
  const int32_t s32[1] = {100};
  const int16_t s16[1] = {100};
  int16_t out[1];
  float g32 = 0, g16 = 0;
  AgcLimiter_ProcessBlock(&curve, s32, levels, 1, out, &g32);
  AgcLimiter_ProcessBlockS16(&curve, s16, levels, 1, out, &g16);
  EXPECT_NEAR(g32, -17.0f, 1e-4);
  EXPECT_NEAR(17.0f + g16, 0.2f * 17.0f - 1.4f, 1e-3);
}

TEST(AgcGainCurveTest, UpdateByModeBits) {
  AgcGainCurve curve = AgcCurve(16000);
  AgcGainCurve before = curve;
  EXPECT_EQ(AgcCurve_Update(&curve, 0, 2, 1, 0, -30.0f, 0.5f), 0);
  // A byte comparison fits here because the struct holds nothing but four-byte fields, so there is
  // no padding that could differ.
  EXPECT_EQ(std::memcmp(&before, &curve, sizeof curve), 0);

  EXPECT_EQ(AgcCurve_Update(&curve, 4, 2, 1, 0, -30.0f, 0.5f), 1);
  EXPECT_EQ(curve.params.pointCount, 4);
  EXPECT_EQ(curve.segmentKnees, 4);

  // Selector 2 raises -60 to -40 and adds 4 dB, which puts the knee at -36. The full-scale level
  // of -34.92 is a rise of 0.03 dB per dB over those 36 dB, so the 0.5 passed in plays no part.
  // The result is 1 for the redesign plus 1 from the knee setter.
  EXPECT_EQ(AgcCurve_Update(&curve, 8, 2, 1, 0, -60.0f, 0.5f), 2);
  EXPECT_EQ(curve.params.pointCount, 1);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -36.0f);
  EXPECT_FLOAT_EQ(curve.params.levelAtFullScale, -34.92f);
  EXPECT_FLOAT_EQ(curve.knee[0], -36.0f);

  // Selector 0 leaves the defaults in place.
  EXPECT_EQ(AgcCurve_Update(&curve, 8 | 0x100, 0, 1, 0, -60.0f, 0.5f), 1);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -15.0f);
  EXPECT_FLOAT_EQ(curve.params.points[0].y, -3.1f);
  EXPECT_FLOAT_EQ(curve.params.levelAtFullScale, -1.2f);

  // Any other nonzero selector uses the level and slope as given: full scale is -20 - 0.25 x (-20)
  // = -15.
  EXPECT_EQ(AgcCurve_Update(&curve, 8, 1, 1, 0, -20.0f, 0.25f), 2);
  EXPECT_FLOAT_EQ(curve.params.points[0].x, -20.0f);
  EXPECT_FLOAT_EQ(curve.params.levelAtFullScale, -15.0f);
}

TEST(AgcGainCurveTest, LevelDrivenCurveIsOrderedAndItsThirdKneeLimited) {
  struct Case {
    int32_t mode;
    int32_t variant;
    float level;
    float allowedAboveIdentity;  // limit on y2 - x2
  } cases[] = {{1, 0, -30.0f, 0.0f},    {1, 0, -45.0f, 2.5f},   {1, 0, -60.0f, 7.0f},
               {0, 0, -30.0f, 0.0f},    {0, 0, -60.0f, 1.75f},  {1, 1024, -70.0f, 7.0f},
               {0, 1024, -80.0f, 1.75f}, {1, 0, -100.0f, 7.0f}, {0, 0, -40.0f, 0.0f}};
  for (const Case& c : cases) {
    AgcCurveParams p{};
    AgcCurve_BuildForLevel(&p, c.mode, c.variant, c.level);
    ASSERT_EQ(p.pointCount, 4);
    EXPECT_FLOAT_EQ(p.levelAtFullScale, -1.2f);
    for (int i = 1; i < 4; ++i) {
      EXPECT_LT(p.points[i - 1].x, p.points[i].x) << c.mode << " " << c.variant << " " << c.level;
    }
    EXPECT_LE(p.points[2].y - p.points[2].x, c.allowedAboveIdentity + 1e-4) << c.level;
    AgcGainCurve curve{};
    curve.params = p;
    curve.sampleRate = 16000;
    curve.attackMs = 1.0f;
    curve.releaseMs = 130.0f;
    AgcLimiter_ComputeCurve(&curve);
    // Continuous at every knee.
    for (int j = 0; j < 4; ++j) {
      // Segments j and j + 1 meet at knee j, so both line equations must give the same gain there;
      // a difference would make the gain jump as the level crosses the knee.
      const float x = curve.knee[j];
      EXPECT_NEAR(curve.slope[j] * x + curve.intercept[j],
                  curve.slope[j + 1] * x + curve.intercept[j + 1], 1e-3);
    }
  }
}

TEST(AgcGainCurveTest, OtherDesigners) {
  // One set of params runs through all the calls below, each working on what the one before left,
  // so the order of the calls is part of the test.
  AgcCurveParams p{};
  p.levelAtFullScale = -1.2f;
  p.points[3] = {-6.0f, -3.0f};
  AgcCurve_BuildA(&p, -10.0f);  // clamped to -17
  EXPECT_FLOAT_EQ(p.points[0].x, -22.0f);
  EXPECT_FLOAT_EQ(p.points[1].y, -17.0f + 2.69f);
  EXPECT_NEAR(p.points[2].y, (p.points[2].x - p.points[1].x) * 1.73f + p.points[1].y, 1e-5);

  AgcCurve_BuildB(&p, -60.0f);
  EXPECT_EQ(p.pointCount, 4);
  EXPECT_FLOAT_EQ(p.points[0].x, -63.0f);
  EXPECT_LE(p.points[2].y, p.points[2].x + 7.0f);

  AgcCurve_SetLowKnee(&p, 20.0f);
  EXPECT_FLOAT_EQ(p.points[0].y, -1.7f);
  AgcCurve_SetNoiseKnee(&p, -60.0f, -30.0f);
  EXPECT_FLOAT_EQ(p.points[0].x, -30.0f);
  EXPECT_FLOAT_EQ(p.points[0].y, -20.0f);
  // With the noise 5 dB under the speech instead of 30 dB, the first knee moves from -30 to -12.
  AgcCurve_SetNoiseKnee(&p, -35.0f, -30.0f);
  EXPECT_FLOAT_EQ(p.points[0].x, -12.0f);
}

}  // namespace
}  // namespace zomirel
