/*
 * Compares the statistics with hand-worked values and pins down their single-precision behaviour.
 * Exact comparisons are used where the arithmetic is expected to come out without tolerance, and
 * degenerate input must give NaN or 0 as the formulas do.
 */
#include "modules/libAecmaec/DspStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace dsp_statistics_test {

TEST(DspStatisticsTest, WorkedExamples) {
  const int16_t extremes[2] = {-32768, 32767};
  EXPECT_EQ(Dsp_MeanInt16(extremes, 2), -0.5f);

  const int16_t x[6] = {3, -7, 12, 0, 5, -1};
  int16_t negated[6];
  // x sums to 12 and its squares to 228, so the variance is 38 - 4 = 34 and the covariance with
  // the negated copy is -34.
  for (int i = 0; i < 6; ++i) negated[i] = static_cast<int16_t>(-x[i]);
  EXPECT_EQ(Dsp_SignedRSquaredInt16(x, negated, 6), -1.0f);
  EXPECT_NEAR(Dsp_SignedRSquaredInt16(x, x, 6), 1.0f, 1e-6);
  EXPECT_NEAR(Dsp_PearsonInt16(x, x, 6), 1.0f, 1e-6);
  // With a small spread the guard term shows: a vector with itself stays
  // just below 1.
  std::vector<int16_t> sparse(1000, 0);
  sparse[17] = 1;
  // The variance is 0.001 - 0.000001 = 0.000999, so the guard of 1e-10 lowers the result by about
  // 1e-7, just enough to show in a float.
  const float self = Dsp_PearsonInt16(sparse.data(), sparse.data(), 1000);
  EXPECT_LT(self, 1.0f);
  EXPECT_GT(self, 0.9999f);

  EXPECT_FLOAT_EQ(Dsp_MeanProductInt16(x, x, 6), (9 + 49 + 144 + 0 + 25 + 1) / 6.0f);
  const float mean = 12.0f / 6;
  EXPECT_FLOAT_EQ(Dsp_VarianceInt16(x, 6), 228.0f / 6 - mean * mean);
  EXPECT_FLOAT_EQ(Dsp_CovarianceInt16(x, negated, 6), -(228.0f / 6 - mean * mean));
}

TEST(DspStatisticsTest, NormalizedCorrelationAtALag) {
  std::vector<int16_t> constant(200, 321);
  // Starting 100 samples in leaves exactly the history that lag 100 needs.
  for (int lag : {0, 1, 40, 100}) EXPECT_EQ(Dsp_NormalizedCorrelation(constant.data() + 100, lag, 100), 1.0f) << lag;
  std::vector<int16_t> alternating(161);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -900 : 900;
  // Neighbours have opposite signs, so at lag 1 each product is -810000.
  EXPECT_EQ(Dsp_NormalizedCorrelation(alternating.data() + 1, 1, 160), -1.0f);
  EXPECT_EQ(Dsp_NormalizedCorrelation(alternating.data() + 1, 0, 160), 1.0f);
}

// Sums run in single precision in index order: 2^24 absorbs the small
// squares that follow it, but not those that come first.
TEST(DspStatisticsTest, SingleSummationOrderIsKept) {
  const int16_t big_first[5] = {4096, 1, 1, 1, 1};
  const int16_t big_last[5] = {1, 1, 1, 1, 4096};
  // 4096^2 = 2^24, where floats are 2 apart: adding 1 rounds back each time. With the ones first,
  // their sum of 4 is kept.
  EXPECT_EQ(Dsp_MeanProductInt16(big_first, big_first, 5), 16777216.0f / 5.0f);
  EXPECT_EQ(Dsp_MeanProductInt16(big_last, big_last, 5), 16777220.0f / 5.0f);
  const float mean = 4100.0f / 5.0f;
  EXPECT_EQ(Dsp_VarianceInt16(big_first, 5), 16777216.0f / 5.0f - mean * mean);
}

TEST(DspStatisticsTest, DegenerateInputsFollowTheFormulas) {
  const int16_t x[1] = {5};
  EXPECT_TRUE(std::isnan(Dsp_MeanInt16(x, 0)));
  EXPECT_TRUE(std::isnan(Dsp_NormalizedCorrelation(x, 0, 0)));
  const int16_t zeros[4] = {0, 0, 0, 0};
  // The offset of 2 keeps the lagged reads inside the array; the quotient is then 0 / 0.
  EXPECT_TRUE(std::isnan(Dsp_NormalizedCorrelation(zeros + 2, 1, 2)));
  const int16_t constant[4] = {7, 7, 7, 7};
  EXPECT_EQ(Dsp_PearsonInt16(constant, constant, 4), 0.0f) << "cov 0 over the guard alone";
}

}  // namespace
}  // namespace zomirel
