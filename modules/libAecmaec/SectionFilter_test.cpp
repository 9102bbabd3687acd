/*
 * Checks the float and 16-bit block filters on known signals: a pass-through section, a cascade
 * compared with a double-precision evaluation, the second-order path compared with a third-order
 * one, and a zero order or section count. Coefficients and histories lie section after section,
 * order + 1 entries apiece. The caller owns the histories and starts them at zero, so a signal cut
 * into blocks has to go through the same arrays in order.
 */
#include "modules/libAecmaec/SectionFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace section_filter_test {

TEST(SectionFilterTest, IdentitySectionFlushesOnlyTinyValues) {
  // These coefficients pass samples through, so a changed value can come only from the flush: 1e-7
  // and -3e-7 become exactly 0 while 2e-6 survives.
  const float b[3] = {1, 0, 0};
  const float a[3] = {1, 0, 0};
  float x[3] = {}, y[3] = {};
  std::vector<float> samples = {0.5f, 1e-7f, -3e-7f, 2e-6f, -12345.0f, 0.0f};
  Filter_ProcessFloat(b, a, 2, 1, samples.data(), static_cast<int32_t>(samples.size()), x, y);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 2e-6f, -12345.0f, 0.0f}));
}

// Two cascaded biquads against a double-precision direct evaluation of the
// same difference equations, across two calls (histories carry over).
TEST(SectionFilterTest, CascadeMatchesDirectEvaluation) {
  const float b[6] = {0.2f, 0.4f, 0.2f, 0.5f, -0.3f, 0.1f};
  const float a[6] = {1.0f, -0.6f, 0.25f, 1.0f, 0.1f, -0.2f};
  float x[6] = {}, y[6] = {};
  std::vector<float> in(90);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(1000 * std::sin(0.3 * i) + (i % 7) * 50);
  std::vector<float> out = in;
  // The 90 samples go in as 40 + 50 with the same x and y; histories lost at the cut would show up
  // from sample 40 on.
  Filter_ProcessFloat(b, a, 2, 2, out.data(), 40, x, y);
  Filter_ProcessFloat(b, a, 2, 2, out.data() + 40, 50, x, y);

  std::vector<double> signal(in.begin(), in.end());
  for (int s = 0; s < 2; ++s) {
    std::vector<double> next(signal.size());
    for (size_t n = 0; n < signal.size(); ++n) {
      double v = b[3 * s] * signal[n];
      for (int k = 1; k <= 2; ++k) {
        // Samples before index 0 count as zero, which matches the zeroed histories given to the
        // filter under test.
        if (n >= static_cast<size_t>(k)) v += b[3 * s + k] * signal[n - k] - a[3 * s + k] * next[n - k];
      }
      next[n] = v;
    }
    signal = next;
  }
  for (size_t n = 0; n < in.size(); ++n) EXPECT_NEAR(out[n], signal[n], 1e-2) << n;
}

// Second-order sections take a path of their own; it must agree bit for bit
// with the general recursion (here a third-order section whose extra
// coefficients are 0), histories included, across calls.
TEST(SectionFilterTest, SecondOrderPathMatchesTheGeneralOneExactly) {
  const float b2[6] = {0.3f, -0.2f, 0.05f, 1.1f, 0.4f, -0.3f};
  const float a2[6] = {1.0f, -1.2f, 0.5f, 1.0f, 0.3f, 0.1f};
  float b3[8], a3[8];
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < 3; ++k) {
      // A section's row grows from 3 to 4 entries, so section 1 moves from index 3 to index 4.
      b3[4 * s + k] = b2[3 * s + k];
      a3[4 * s + k] = a2[3 * s + k];
    }
    b3[4 * s + 3] = 0.0f;
    a3[4 * s + 3] = 0.0f;
  }
  float x2[6] = {}, y2[6] = {}, x3[8] = {}, y3[8] = {};
  std::vector<float> fast(300), general(300);
  for (size_t i = 0; i < fast.size(); ++i) {
    fast[i] = general[i] = static_cast<float>(8000 * std::sin(0.05 * i * i) + (i > 200 ? 0 : 3));
  }
  for (int part = 0; part < 3; ++part) {
    Filter_ProcessFloat(b2, a2, 2, 2, fast.data() + 100 * part, 100, x2, y2);
    Filter_ProcessFloat(b3, a3, 3, 2, general.data() + 100 * part, 100, x3, y3);
  }
  for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], general[i]) << i;
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(x2[3 * s + k], x3[4 * s + k]);
      if (k > 0) {
        EXPECT_EQ(y2[3 * s + k], y3[4 * s + k]);
      }
    }
  }
}

TEST(SectionFilterTest, ZeroOrderScalesAndNoSectionsDoNothing) {
  const float b[2] = {3.0f, 0.5f};
  const float a[2] = {1.0f, 1.0f};
  float x[2] = {}, y[2] = {};
  float samples[3] = {1.0f, -2.0f, 1e-7f};
  Filter_ProcessFloat(b, a, 0, 2, samples, 3, x, y);  // 3 then 0.5
  EXPECT_FLOAT_EQ(samples[0], 1.5f);
  EXPECT_FLOAT_EQ(samples[1], -3.0f);
  // Without the flush 1e-7 x 3 x 0.5 = 1.5e-7 would remain, hence the exact comparison with 0.
  EXPECT_EQ(samples[2], 0.0f);
  // With zero sections the results of the first call must stay in place, so 1.5 is still expected.
  Filter_ProcessFloat(b, a, 0, 0, samples, 3, x, y);
  EXPECT_FLOAT_EQ(samples[0], 1.5f);
}

TEST(SectionFilterTest, Int16OutputClampsTruncatesAndIsTheLastSectionAlone) {
  // Section 0 doubles, section 1 halves: the output is the input halved,
  // because every section reads the input.
  const float b[6] = {2.0f, 0, 0, 0.5f, 0, 0};
  const float a[6] = {1.0f, 0, 0, 1.0f, 0, 0};
  int16_t x[6] = {};
  float y[6] = {};
  const int16_t in[4] = {101, -101, 32767, -32768};
  int16_t out[4] = {};
  Filter_ProcessInt16(b, a, 2, 2, in, out, 4, x, y);
  // Halves are cut toward zero: 50.5 gives 50 and -50.5 gives -50. A cascade would have returned
  // 101 instead.
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], -50);
  EXPECT_EQ(out[2], 16383);
  EXPECT_EQ(out[3], -16384);

  const float gain[3] = {4.0f, 0, 0};
  const float one[3] = {1.0f, 0, 0};
  int16_t xs[3] = {};
  float ys[3] = {};
  const int16_t loud[3] = {10000, -10000, 3};
  int16_t clipped[3] = {};
  Filter_ProcessInt16(gain, one, 2, 1, loud, clipped, 3, xs, ys);
  // 10000 x 4 = 40000 does not fit 16 bits and must clamp, not wrap.
  EXPECT_EQ(clipped[0], 32767);
  EXPECT_EQ(clipped[1], -32768);
  EXPECT_EQ(clipped[2], 12);
  EXPECT_EQ(xs[1], 3) << "the x history keeps the last input";
  EXPECT_FLOAT_EQ(ys[1], 12.0f);
}

}  // namespace
}  // namespace zomirel
