/*
 * Drives the limiter through its public calls with sine blocks and compares samples, levels and
 * curve parameters. Most cases build a mono stage with AgcStage, which configures, resets and then
 * sets the gain; the mixing cases fill the struct themselves. The cases rest on which road a call
 * takes: a gain within 1 in mode 0 only scales, while a larger gain or a second input brings in
 * the meter and curve.
 */
#include "modules/libAecmaec/AgcLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace zomirel {
namespace agc_limiter_test {

// Value initialisation zeroes whatever is not set here. The fields must be filled before
// Configure, which reads channels, rate, mode and input count.
AgcLimiter AgcStage(int32_t rate, float gain, int32_t lookahead = -1) {
  AgcLimiter lim{};
  lim.channels = 1;
  lim.sampleRate = rate;
  lim.inputCount = 1;
  lim.mode = 0;
  lim.lookaheadSelect = lookahead;
  AgcLimiter_Configure(&lim);
  AgcLimiter_Reset(&lim);
  lim.gain[0] = gain;
  return lim;
}

std::vector<int16_t> Sine(int32_t n, double amplitude, double hz, int32_t rate) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  }
  return s;
}

// Widened to int32 before the absolute value, so -32768 counts as 32768.
int32_t Peak(const int16_t* s, int32_t n) {
  int32_t p = 0;
  for (int32_t i = 0; i < n; ++i) p = std::max(p, std::abs(static_cast<int32_t>(s[i])));
  return p;
}

TEST(AgcLimiterTest, PresetsPlaceTheSecondKneeByTheRatio) {
  struct Case {
    bool mixing;
    int32_t mode;
    int32_t inputs;
    // A knee1 of 0 means that its exact place is not checked, only that it does not lie below the
    // first knee.
    float knee0, knee1, fullScale;
    int32_t ceiling;
    float meterRelease;
  } cases[] = {
      {false, 0, 1, -4.5f, -1.4f / 0.8f, -1.4f, 1, 250.0f},
      {false, 7, 1, -22.0f, 0.0f, -20.0f, 1, 250.0f},  // ratio raised above 7
      {false, 3, 3, -4.8f, -2.0f / (1.0f - 2.0f / 6.0f), -2.0f, 1, 250.0f},
      {true, 0, 1, -4.5f, -1.2f / (1.0f - 1.2f / 3.0f), -1.2f, 0, 2250.0f},
      {true, 3, 1, -3.5f, -3.5f, -3.5f, 1, 2250.0f},  // knees coincide
  };
  for (const Case& c : cases) {
    AgcLimiter lim{};
    lim.channels = 1;
    lim.sampleRate = 16000;
    lim.inputCount = c.inputs;
    lim.mode = c.mode;
    if (c.mixing) {
      AgcLimiter_ConfigureMixing(&lim);
    } else {
      AgcLimiter_Configure(&lim);
    }
    const AgcCurveParams& p = lim.curve.params;
    EXPECT_EQ(p.pointCount, 2);
    EXPECT_FLOAT_EQ(p.points[0].x, c.knee0) << c.mode;
    EXPECT_FLOAT_EQ(p.levelAtFullScale, c.fullScale) << c.mode;
    if (c.knee1 != 0.0f) {
      EXPECT_NEAR(p.points[1].x, c.knee1, 1e-5) << c.mode;
    }
    // Never below the first knee.
    EXPECT_GE(p.points[1].x, p.points[0].x) << c.mode;
    EXPECT_EQ(lim.curve.ceilingEnabled, c.ceiling);
    EXPECT_EQ(lim.meter.releaseMs, c.meterRelease);
    EXPECT_EQ(lim.curve.attackMs, 1.0f);
    EXPECT_EQ(lim.curve.releaseMs, 130.0f);
  }
}

TEST(AgcLimiterTest, FastPathScalesOnlyAndUnityIsBitExact) {
  AgcLimiter lim = AgcStage(16000, 1.0f);
  // The amplitude of 30000 is about -0.8 dBFS, above both knees of mode 0, so bit-exact output
  // shows that the curve did not run.
  std::vector<int16_t> in = Sine(320, 30000, 440, 16000);
  std::vector<int16_t> out(320, 0);
  const int16_t* inputs[1] = {in.data()};
  std::vector<float> levels(320, -1000.0f);
  ASSERT_EQ(AgcLimiter_Process(&lim, inputs, 320, out.data(), levels.data()), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(levels[0], -1000.0f);  // no levels on the fast path

  // The fast path looks at the magnitude of the gain, so a negative one takes it too.
  lim.gain[0] = -0.5f;
  ASSERT_EQ(AgcLimiter_Process(&lim, inputs, 320, out.data(), levels.data()), 0);
  for (int32_t i = 0; i < 320; ++i) {
    ASSERT_EQ(out[i], static_cast<int16_t>(static_cast<float>(in[i]) * -0.5f));
  }
}

TEST(AgcLimiterTest, AmplifiedFrameBelowTheKneePassesWithItsGainAndIsMetered) {
  AgcLimiter lim = AgcStage(16000, 2.0f);
  // Amplitude 10362, doubled to 20724 or about -3.98 dBFS. That is above the first knee at -4.5
  // but below the second at -1.75, where the curve is still the identity, so the samples come out
  // exactly doubled.
  const double minus10 = 32768.0 * std::pow(10.0, -10.0 / 20.0);
  std::vector<int16_t> in = Sine(320, minus10, 1000, 16000);
  std::vector<int16_t> out(320);
  std::vector<float> levels(320);
  const int16_t* inputs[1] = {in.data()};
  ASSERT_EQ(AgcLimiter_Process(&lim, inputs, 320, out.data(), levels.data()), 0);
  for (int32_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], 2 * in[i]);
  // The last crest is at sample 316; in the three samples since, the meter fell 3 * 0.02 = 0.06
  // dB, within the tolerance.
  EXPECT_NEAR(levels[319], -10.0f + 6.02f, 0.1f);
}

TEST(AgcLimiterTest, PeakAboveFullScaleIsPulledToZeroDbfs) {
  AgcLimiter lim = AgcStage(16000, 4.0f);
  // Amplified peak at +10 dBFS.
  const double amplitude = 32768.0 * std::pow(10.0, 10.0 / 20.0) / 4.0;
  std::vector<int16_t> in = Sine(3200, amplitude, 500, 16000);
  std::vector<int16_t> out(3200);
  std::vector<float> levels(3200);
  const int16_t* inputs[1] = {in.data()};
  for (int32_t off = 0; off < 3200; off += 320) {
    const int16_t* piece[1] = {in.data() + off};
    ASSERT_EQ(AgcLimiter_Process(&lim, piece, 320, out.data() + off, levels.data() + off), 0);
  }
  (void)inputs;
  // The line alone would give -1.4 + 0.2 * 10 = +0.6 dB at this level, a gain of about 0.339. The
  // expected 0.316 therefore needs the ceiling of mode 0.
  EXPECT_NEAR(lim.curve.lastTargetGain, std::pow(10.0, -10.0 / 20.0), 0.01);
  // The first 100 ms are left out, as the gain is still settling there.
  const int32_t settled = Peak(out.data() + 1600, 1600);
  EXPECT_GE(settled, static_cast<int32_t>(32768 * std::pow(10.0, -0.3 / 20.0)));
  EXPECT_LE(settled, 32768);
}

TEST(AgcLimiterTest, MixingWithLookAheadDelaysTheMixByTenSamplesPerChannel) {
  AgcLimiter lim{};
  lim.channels = 1;
  lim.sampleRate = 16000;
  lim.inputCount = 2;
  lim.mode = 0;
  lim.lookaheadSelect = 0;
  AgcLimiter_ConfigureMixing(&lim);
  AgcLimiter_Reset(&lim);
  lim.gain[0] = 1.0f;
  lim.gain[1] = 0.5f;
  std::vector<int16_t> a = Sine(200, 3000, 300, 16000), b = Sine(200, 2000, 700, 16000);
  std::vector<int16_t> out(200);
  std::vector<float> levels(200);
  const int16_t* inputs[2] = {a.data(), b.data()};
  // The mix stays at or below 4000, about -18 dBFS and well under the first knee, so delay and
  // truncation are the only changes to expect.
  ASSERT_EQ(AgcLimiter_Process(&lim, inputs, 200, out.data(), levels.data()), 0);
  // The reset emptied the delay line, so ten zeros come out before the first mixed sample.
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0);
  for (int32_t i = 10; i < 200; ++i) {
    const float mix = static_cast<float>(a[i - 10]) + static_cast<float>(b[i - 10]) * 0.5f;
    ASSERT_EQ(out[i], static_cast<int16_t>(mix)) << i;
  }
}

TEST(AgcLimiterTest, LongBlocksAreProcessedWhole) {
  AgcLimiter lim = AgcStage(48000, 2.0f);
  const int32_t n = 2880;  // 60 ms at 48 kHz, beyond the work area
  std::vector<int16_t> in = Sine(n, 1000, 440, 48000);
  // The fill values lie outside the expected results, so a piece that was skipped or written to
  // the wrong place shows up.
  std::vector<int16_t> out(n, 12345);
  std::vector<float> levels(n, 1000.0f);
  const int16_t* inputs[1] = {in.data()};
  // A gain of 2 avoids the fast path, which would write no levels.
  ASSERT_EQ(AgcLimiter_Process(&lim, inputs, n, out.data(), levels.data()), 0);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 2 * in[i]) << i;
  EXPECT_LT(levels[n - 1], 0.0f);

  // Stereo: levels for every frame.
  AgcLimiter st{};
  st.channels = 2;
  st.sampleRate = 48000;
  st.inputCount = 1;
  st.lookaheadSelect = -1;
  AgcLimiter_Configure(&st);
  AgcLimiter_Reset(&st);
  st.gain[0] = 2.0f;
  // One element more than there are frames; it must keep its fill value, which shows that levels
  // are counted per sample pair.
  std::vector<float> st_levels(n / 2 + 1, 1000.0f);
  ASSERT_EQ(AgcLimiter_Process(&st, inputs, n, out.data(), st_levels.data()), 0);
  EXPECT_LT(st_levels[n / 2 - 1], 0.0f);
  EXPECT_EQ(st_levels[n / 2], 1000.0f);
}

TEST(AgcLimiterTest, RefusesBadCalls) {
  AgcLimiter lim = AgcStage(16000, 2.0f);
  int16_t buf[4] = {};
  const int16_t* inputs[1] = {buf};
  const int16_t* none[1] = {nullptr};
  EXPECT_EQ(AgcLimiter_Process(nullptr, inputs, 4, buf, nullptr), -1);
  EXPECT_EQ(AgcLimiter_Process(&lim, nullptr, 4, buf, nullptr), -1);
  // Here the array is valid but its first entry is null, which Run checks separately for each
  // input.
  EXPECT_EQ(AgcLimiter_Process(&lim, none, 4, buf, nullptr), -1);
  EXPECT_EQ(AgcLimiter_Process(&lim, inputs, 4, nullptr, nullptr), -1);
  EXPECT_EQ(AgcLimiter_Process(&lim, inputs, -1, buf, nullptr), -1);
  lim.inputCount = 41;
  EXPECT_EQ(AgcLimiter_Process(&lim, inputs, 4, buf, nullptr), -1);
}

TEST(AgcLimiterTest, OtherRoads) {
  // Look-ahead is selected, yet the two calls below must ignore it: sample 5 comes out at index 5,
  // unshifted.
  AgcLimiter lim = AgcStage(16000, 0.5f, 0);
  std::vector<int16_t> in = Sine(64, 20000, 440, 16000);
  std::vector<int16_t> out(64);
  const int16_t* inputs[1] = {in.data()};
  ASSERT_EQ(AgcLimiter_ProcessNoDelay(&lim, inputs, 64, out.data()), 0);
  EXPECT_EQ(out[5], static_cast<int16_t>(in[5] * 0.5f));
  // Differs from the stored gain of 0.5, so the result shows which of the two was used.
  const float gains[1] = {0.25f};
  ASSERT_EQ(AgcLimiter_ProcessGains(&lim, inputs, gains, 64, out.data()), 0);
  EXPECT_EQ(out[5], static_cast<int16_t>(in[5] * 0.25f));

  AgcLimiter fresh = AgcStage(16000, 1.0f);
  // The huge value comes last because its level would pull down the gain for samples after it.
  const float f[3] = {-500.5f, NAN, 1e12f};
  int16_t fo[3];
  ASSERT_EQ(AgcLimiter_ProcessFloat(&fresh, f, 3, fo), 0);
  EXPECT_EQ(fo[0], -500);
  EXPECT_EQ(fo[1], 0);
  EXPECT_EQ(fo[2], 32767);  // held at the int32 edge, not wrapped
  // A new stage is needed: the meter and curve still carry the huge peak, which would attenuate
  // these small samples.
  fresh = AgcStage(16000, 1.0f);
  const int32_t s[2] = {100, -100};
  int16_t so[2];
  ASSERT_EQ(AgcLimiter_ProcessS32(&fresh, s, 2, so), 0);
  EXPECT_EQ(so[0], 100);
  EXPECT_EQ(so[1], -100);
}

}  // namespace
}  // namespace zomirel
