/*
 * Checks the bilinear transform on small filters that can be worked out by hand, then measures the
 * Chebyshev cascade over frequency. Magnitude evaluates the sections directly on the unit circle,
 * so the designs are judged by their response and not by stored coefficients.
 */
#include "modules/libAecmaec/FilterDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace zomirel {
namespace filter_design_test {

// |H(e^(2 pi i f))| of a cascade of second-order sections.
double Magnitude(const float* b, const float* a, int sections, double f) {
  // This is z^-1 at frequency f in cycles per sample; the denominator below takes a0 as 1 without
  // reading it.
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f);
  std::complex<double> h = 1.0;
  for (int s = 0; s < sections; ++s) {
    const float* bs = b + 3 * s;
    const float* as = a + 3 * s;
    h *= (double{bs[0]} + double{bs[1]} * z1 + double{bs[2]} * z1 * z1) /
         (1.0 + double{as[1]} * z1 + double{as[2]} * z1 * z1);
  }
  return std::abs(h);
}

TEST(FilterDesignTest, BilinearOfAFirstOrderLowPass) {
  const double num[3] = {1, 0, 0};
  // Multiplied out by (1 + z^-1)^2, the numerator is 1, 2, 1 and the denominator 2, 2, 0; dividing
  // by 2 gives the expected values.
  const double den[3] = {1, 1, 0};  // 1 / (1 + s)
  double b[3], a[3];
  Filter_BilinearDouble(num, den, 2, b, a);
  EXPECT_DOUBLE_EQ(b[0], 0.5);
  EXPECT_DOUBLE_EQ(b[1], 1.0);
  EXPECT_DOUBLE_EQ(b[2], 0.5);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_DOUBLE_EQ(a[1], 1.0);
  EXPECT_DOUBLE_EQ(a[2], 0.0);

  // s^2 / (s^2 + 2 s + 4) in single precision: a high-pass, zero gain at DC.
  const float hn[3] = {0, 0, 1};
  const float hd[3] = {4, 2, 1};
  float hb[3], ha[3];
  Filter_BilinearFloat(hn, hd, 2, hb, ha);
  EXPECT_EQ(ha[0], 1.0f);
  // At DC z^-1 is 1, so the numerator's value there is the plain sum of its coefficients.
  EXPECT_NEAR(hb[0] + hb[1] + hb[2], 0.0f, 1e-7);
  EXPECT_NEAR(Magnitude(hb, ha, 1, 0.5), 1.0, 1e-6) << "s = infinity maps to Nyquist";
}

TEST(FilterDesignTest, InverseChebyshevLowPass) {
  for (int order : {10, 12}) {
    for (float fs : {0.25f, 1.0f / 11.025f, 0.125f}) {
      std::vector<float> b(3 * order / 2), a(3 * order / 2);
      Filter_DesignChebyshev2(order, b.data(), a.data(), 0.93f * fs, fs, 90.0f);
      const int sections = order / 2;
      for (int s = 0; s < sections; ++s) {
        EXPECT_EQ(a[3 * s], 1.0f);
        EXPECT_NEAR(Magnitude(&b[3 * s], &a[3 * s], 1, 0.0), 1.0, 1e-4) << "unit DC gain per section";
      }
      for (double f = fs; f <= 0.5; f += 0.005) {
        // The limit leaves 5 dB to the designed 90 dB, as the coefficients are single precision.
        EXPECT_LT(20 * std::log10(Magnitude(b.data(), a.data(), sections, f)), -85.0) << order << " " << fs << " " << f;
      }
      EXPECT_GT(20 * std::log10(Magnitude(b.data(), a.data(), sections, 0.5 * fs)), -3.0) << "passband kept";
    }
  }
}

}  // namespace
}  // namespace zomirel
