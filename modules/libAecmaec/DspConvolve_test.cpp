/*
 * Holds polynomial products, sums of fractions of polynomials and an interpolation table against
 * values worked out by hand. Output arrays mostly start with marker values such as 7, 9 or -1, so
 * a write past the reported length shows up as well as a wrong result. Coefficients run from the
 * constant term upwards.
 */
#include "modules/libAecmaec/DspConvolve.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace dsp_convolve_test {

TEST(DspConvolveTest, ProductOfPolynomials) {
  const float a[2] = {1, 2};
  const float b[2] = {1, 3};
  float out[3] = {};
  int32_t length = 0;
  // (1 + 2x)(1 + 3x) = 1 + 5x + 6x^2, with length 2 + 2 - 1 = 3.
  Dsp_ConvolveFloat(out, &length, a, 2, b, 2);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1, 5, 6}));

  // In place over the first input.
  float in_place[3] = {1, 2, 99};
  // The 99 lies outside the two input coefficients and has to be replaced by the third product
  // term.
  Dsp_ConvolveFloat(in_place, &length, in_place, 2, b, 2);
  EXPECT_EQ(std::vector<float>(in_place, in_place + 3), (std::vector<float>{1, 5, 6}));

  const double da[3] = {1, -2, 1};
  const double db[3] = {1, 2, 1};
  double dout[5];
  // (1 - x)^2 (1 + x)^2 = (1 - x^2)^2, so the odd powers cancel.
  Dsp_ConvolveDouble(dout, &length, da, 3, db, 3);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(std::vector<double>(dout, dout + 5), (std::vector<double>{1, 0, -2, 0, 1}));
}

TEST(DspConvolveTest, EmptyInputs) {
  const float b[3] = {4, 5, 6};
  float out[3] = {7, 7, 7};
  int32_t length = -1;
  // The length is still 0 + 3 - 1 = 2 with one input empty: two zeros are written and the last 7
  // survives.
  Dsp_ConvolveFloat(out, &length, b, 0, b, 3);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0, 0, 7}));
  out[0] = out[1] = 7;
  Dsp_ConvolveFloat(out, &length, b, 0, b, 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{7, 7, 7}));
}

TEST(DspConvolveTest, SumOfRationalFunctions) {
  const float one[1] = {1};
  const float q[2] = {1, -0.5f};
  const float s[2] = {1, 0.5f};
  float num[3] = {9, 9, 9}, den[3] = {};
  int32_t num_length = 0, den_length = 0;
  // 1 / (1 - 0.5x) + 1 / (1 + 0.5x): the x terms of the numerator cancel, yet that zero still
  // counts in num_length.
  Dsp_AddRationalFloat(num, &num_length, den, &den_length, one, 1, q, 2, one, 1, s, 2);
  EXPECT_EQ(num_length, 2);
  EXPECT_EQ(num[0], 2.0f);
  EXPECT_EQ(num[1], 0.0f);
  EXPECT_EQ(num[2], 9.0f) << "nothing past num_length";
  EXPECT_EQ(den_length, 3);
  EXPECT_EQ(std::vector<float>(den, den + 3), (std::vector<float>{1, 0, -0.25f}));

  // A longer P S product sets the length: (1 + x) / 1 + 1 / (1 - x).
  const float p[2] = {1, 1};
  const float r[1] = {1};
  const float q2[1] = {1};
  const float s2[2] = {1, -1};
  Dsp_AddRationalFloat(num, &num_length, den, &den_length, p, 2, q2, 1, r, 1, s2, 2);
  EXPECT_EQ(num_length, 3);
  EXPECT_EQ(std::vector<float>(num, num + 3), (std::vector<float>{2, 0, -1}));
  EXPECT_EQ(den_length, 2);
}

TEST(DspConvolveTest, LinearInterpTable) {
  int32_t steps[4] = {-1, -1, -1, -1};
  float frac[4] = {-1, -1, -1, -1}, rest[4] = {-1, -1, -1, -1};
  // Entry 1 lies at 3 / 2 = 1.5, which is one whole step from entry 0 plus a half.
  Dsp_LinearInterpTable(3, 2, steps, frac, rest);
  EXPECT_EQ(steps[0], 0);
  EXPECT_EQ(frac[0], 1.0f);
  EXPECT_EQ(rest[0], 0.0f);
  EXPECT_EQ(steps[1], 1);
  EXPECT_EQ(frac[1], 0.5f);
  EXPECT_EQ(rest[1], 0.5f);
  EXPECT_EQ(steps[2], -1);

  int32_t one_step[2] = {-1, -1};
  float one_frac[2] = {-1, -1}, one_rest[2] = {-1, -1};
  Dsp_LinearInterpTable(3, 1, one_step, one_frac, one_rest);
  EXPECT_EQ(one_step[0], 0);
  EXPECT_EQ(one_step[1], -1) << "count 1 writes entry 0 only";
  Dsp_LinearInterpTable(3, 0, one_step + 1, one_frac + 1, one_rest + 1);
  EXPECT_EQ(one_step[1], -1) << "count 0 writes nothing";

  // 441 inputs in 160 steps: the steps add up to the whole minus the last.
  std::vector<int32_t> s(160);
  std::vector<float> f(160), g(160);
  Dsp_LinearInterpTable(441, 160, s.data(), f.data(), g.data());
  int32_t total = 0;
  for (int i = 0; i < 160; ++i) {
    total += s[i];
    EXPECT_NEAR(f[i] + g[i], 1.0f, 1e-6);
  }
  // The steps telescope to the whole part of the last position, 159 * 2.75625 = 438.24, hence 438.
  EXPECT_EQ(total, static_cast<int32_t>(159 * (441.0f / 160)));
}

}  // namespace
}  // namespace zomirel
