/*
 * Tests the filter designs mostly through their frequency response, which ties the design
 * functions to the evaluation functions. The A and C curves are held against tabulated levels and
 * their single-precision twins, and A also against an analogue model. The response modes are
 * checked on filters small enough to work out by hand, the equaliser and all-pass sections by
 * their gain at chosen frequencies.
 */
#include "modules/libAecmaec/WeightingFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace zomirel {
namespace weighting_filter_test {

TEST(WeightingFilterTest, PublishedPointsOfAAndC) {
  struct Case {
    char kind;
    double fs, hz, db, tol;
  } cases[] = {
      {'A', 48000, 100, -19.15, 0.05}, {'A', 48000, 1000, 0.03, 0.02},  {'A', 16000, 1000, 0.08, 0.03},
      {'A', 16000, 4000, 1.9, 0.1},    {'C', 48000, 100, -0.3, 0.03},   {'C', 48000, 1000, 0.02, 0.02},
  };
  for (const Case& c : cases) {
    // Sized for A; C fills five entries, and nb and na tell the evaluation how many to read.
    double b[7], a[7];
    int32_t nb = 0, na = 0;
    if (c.kind == 'A') {
      WeightingA_DesignD(b, a, &nb, &na, c.fs);
      EXPECT_EQ(nb, 7);
      EXPECT_EQ(na, 7);
    } else {
      WeightingC_DesignD(b, a, &nb, &na, c.fs);
      EXPECT_EQ(nb, 5);
    }
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    // Dividing by fs gives cycles per sample: 1000 Hz at 16 kHz is 0.0625.
    EXPECT_NEAR(Filter_ResponseDbD(b, a, nb, na, c.hz / c.fs), c.db, c.tol) << c.kind << " " << c.fs << " " << c.hz;
  }
}

// The analog A-curve with its top corner at `topHz`, evaluated on the
// prewarped frequency axis: what the bilinear design must reproduce.
double AnalogADb(double hz, double fs, double topHz) {
  // With s = j tan(pi f / fs) the bilinear mapping is exact, so the two curves can be compared to
  // 1e-6 even near half the sample rate.
  auto w = [fs](double f) { return std::tan(M_PI * f / fs); };
  std::complex<double> s(0, w(hz));
  const double w1 = w(20.6), w2 = w(107.7), w3 = w(737.9), w4 = w(topHz);
  std::complex<double> h = 1.258925437927246 * w4 * w4 * s * s * s * s /
                           ((s + w1) * (s + w1) * (s + w2) * (s + w3) * (s + w4) * (s + w4));
  return 10 * std::log10(std::norm(h));
}

TEST(WeightingFilterTest, TopCornerStaysTwentyHertzBelowNyquist) {
  struct {
    double fs, topHz;
  } cases[] = {{16000, 7980}, {24000, 11980}, {48000, 12194}};
  // 24000 / 2 - 20 = 11980 is still below 12194 and applies; 48000 / 2 - 20 = 23980 is above it,
  // so the corner keeps its place.
  for (const auto& c : cases) {
    double b[7], a[7];
    int32_t nb, na;
    WeightingA_DesignD(b, a, &nb, &na, c.fs);
    for (double hz : {50.0, 1000.0, 4000.0, c.fs * 0.45})
      EXPECT_NEAR(Filter_ResponseDbD(b, a, nb, na, hz / c.fs), AnalogADb(hz, c.fs, c.topHz), 1e-6)
          << c.fs << " " << hz;
  }
  // At 16 kHz the unmoved corner would give a clearly different curve.
  double b[7], a[7];
  int32_t nb, na;
  WeightingA_DesignD(b, a, &nb, &na, 16000);
  EXPECT_GT(std::fabs(Filter_ResponseDbD(b, a, nb, na, 0.25) - AnalogADb(4000, 16000, 12194)), 0.5);
}

// Single precision loses some accuracy where the poles crowd near z = 1
// (low corners at high rates): a few tenths of a dB at 200 Hz and 48 kHz.
TEST(WeightingFilterTest, SinglePrecisionTwinsAgree) {
  for (float fs : {16000.0f, 48000.0f}) {
    const double tol = fs > 20000 ? 0.5 : 0.05;
    double bd[7], ad[7];
    float bf[7], af[7];
    int32_t nbd, nad, nbf, naf;
    WeightingA_DesignD(bd, ad, &nbd, &nad, fs);
    WeightingA_DesignF(bf, af, &nbf, &naf, fs);
    for (float hz : {200.0f, 1000.0f, 5000.0f})
      EXPECT_NEAR(Filter_ResponseDbF(bf, af, nbf, naf, hz / fs), Filter_ResponseDbD(bd, ad, nbd, nad, hz / fs), tol)
          << fs << " " << hz;
    WeightingC_DesignD(bd, ad, &nbd, &nad, fs);
    WeightingC_DesignF(bf, af, &nbf, &naf, fs);
    EXPECT_NEAR(Filter_ResponseDbF(bf, af, nbf, naf, 100.0f / fs), Filter_ResponseDbD(bd, ad, nbd, nad, 100.0 / fs),
                tol);
  }
}

TEST(WeightingFilterTest, ResponseModesAndFrequencyLimit) {
  const float one[1] = {1.0f};
  for (float f : {0.0f, 0.1f, 0.5f, 0.9f}) EXPECT_NEAR(Filter_ResponseDbF(one, one, 1, 1, f), 0.0f, 1e-6);

  // b = (0.5, 0.5): |H| = cos(pi f), phase -pi f.
  const double b[2] = {0.5, 0.5};
  const double a[1] = {1.0};
  double o1, o2;
  Filter_ResponseD(b, a, 2, 1, &o1, &o2, 1, 0.25);
  EXPECT_NEAR(o1, std::cos(M_PI / 4), 1e-12);
  EXPECT_NEAR(o2, -M_PI / 4, 1e-12);
  // Mode 2 takes 10 log10 of the squared magnitude, which equals 20 log10 of 0.7071, about -3.01
  // dB.
  Filter_ResponseD(b, a, 2, 1, &o1, &o2, 2, 0.25);
  EXPECT_NEAR(o1, 20 * std::log10(std::cos(M_PI / 4)), 1e-9);
  // e^-jw is -j at this frequency, so H = 0.5 - 0.5j.
  Filter_ResponseD(b, a, 2, 1, &o1, &o2, 0, 0.25);
  EXPECT_NEAR(o1, 0.5, 1e-12);
  EXPECT_NEAR(o2, -0.5, 1e-12);
  // One-pole y = x + 0.5 y[-1]: 1 / (1 - 0.5 e^-jw); a[0] is not read.
  const double pole[2] = {99.0, -0.5};
  const double unit[1] = {1.0};
  // At zero frequency the gain is 1 / (1 - 0.5) = 2; using the 99 would give 1 / 98.5.
  Filter_ResponseD(unit, pole, 1, 2, &o1, &o2, 1, 0.0);
  EXPECT_NEAR(o1, 2.0, 1e-12);
  double at5, at7;
  Filter_ResponseD(unit, pole, 1, 2, &at5, &o2, 1, 0.5);
  // Without the limit, the magnitude at 0.7 would mirror that at 0.3 and differ from the one at
  // 0.5.
  Filter_ResponseD(unit, pole, 1, 2, &at7, &o2, 1, 0.7);
  EXPECT_DOUBLE_EQ(at5, at7);
  EXPECT_NEAR(at5, 1.0 / 1.5, 1e-12);
}

TEST(WeightingFilterTest, PeakingEqualiserAndAllPassSections) {
  const double w0 = 2 * M_PI * 0.1;
  double b[3], a[3];
  // sqrt((4 - 1) / (16 - 4)) = 0.5, so beta is tan(0.1) / 2, about 0.05. The gain is g = 4 at the
  // centre and g0 = 1 at zero frequency.
  PeakingEq_DesignD(b, a, w0, 4.0, 0.2, 2.0, 1.0);
  double mag, phase;
  Filter_ResponseD(b, a, 3, 3, &mag, &phase, 1, 0.1);
  EXPECT_NEAR(mag, 4.0, 1e-9);
  Filter_ResponseD(b, a, 3, 3, &mag, &phase, 1, 0.0);
  EXPECT_NEAR(mag, 1.0, 1e-9);
  float bf[3], af[3];
  PeakingEq_DesignF(bf, af, static_cast<float>(w0), 4.0f, 0.2f, 2.0f, 1.0f);
  EXPECT_NEAR(bf[0], b[0], 1e-6);

  float num1[2], den1[2], num2[3], den2[3];
  Allpass_DesignFirst(num1, den1, 0.6f);
  Allpass_DesignSecond(num2, den2, 0.9f, 0.7f);
  EXPECT_FLOAT_EQ(num1[0], -0.6f);
  EXPECT_FLOAT_EQ(den2[2], 0.81f);
  // An all-pass section changes only the phase, so the magnitude must be 1 wherever it is sampled.
  for (float f : {0.01f, 0.2f, 0.45f}) {
    float m, p;
    Filter_ResponseF(num1, den1, 2, 2, &m, &p, 1, f);
    EXPECT_NEAR(m, 1.0f, 1e-5);
    Filter_ResponseF(num2, den2, 3, 3, &m, &p, 1, f);
    EXPECT_NEAR(m, 1.0f, 1e-5);
  }
}

}  // namespace
}  // namespace zomirel
