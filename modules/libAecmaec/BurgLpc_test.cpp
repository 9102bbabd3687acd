/*
 * Checks the linear prediction against a process with known coefficients, then its argument limits
 * and its behaviour on silence.
 */
#include "modules/libAecmaec/BurgLpc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zomirel {
namespace burg_lpc_test {

TEST(BurgLpcTest, RecoversAnAutoregressiveProcess) {
  // x[n] = 1.3 x[n-1] - 0.6 x[n-2] + w[n]: a = {1, -1.3, 0.6}, residual 1.
  std::mt19937 rng(5);
  std::normal_distribution<double> w(0.0, 1.0);
  std::vector<double> x(8000, 0.0);
  for (size_t i = 2; i < x.size(); ++i) x[i] = 1.3 * x[i - 1] - 0.6 * x[i - 2] + w(rng);
  double a[3], e = 0;
  ASSERT_EQ(BurgLpc(x.data(), 8000, 2, a, &e), 0);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_NEAR(a[1], -1.3, 0.03);
  EXPECT_NEAR(a[2], 0.6, 0.03);
  EXPECT_NEAR(e, 1.0, 0.08);
  // Higher orders add almost nothing for this process.
  double a8[9], e8 = 0;
  ASSERT_EQ(BurgLpc(x.data(), 8000, 8, a8, &e8), 0);
  EXPECT_NEAR(a8[1], -1.3, 0.05);
  for (int k = 3; k <= 8; ++k) EXPECT_LT(std::abs(a8[k]), 0.06) << k;
  // Both runs share their first two steps, and each further step multiplies the power by 1 - k *
  // k, so it cannot grow.
  EXPECT_LE(e8, e);
}

TEST(BurgLpcTest, WorkSpaceAndOrderAreBounded) {
  std::vector<double> x(kBurgMaxSamples + 1, 1.0);
  // The 7.0 in a[0] and e are sentinels that show whether a refused call wrote to its outputs.
  double a[kBurgMaxOrder + 2] = {7.0};
  double e = 7.0;
  EXPECT_EQ(BurgLpc(x.data(), kBurgMaxSamples + 1, 20, a, &e), -1);
  EXPECT_EQ(BurgLpc(x.data(), 100, kBurgMaxOrder + 1, a, &e), -1);
  EXPECT_EQ(BurgLpc(x.data(), 10, 10, a, &e), -1);
  EXPECT_EQ(BurgLpc(nullptr, 10, 2, a, &e), -1);
  EXPECT_EQ(a[0], 7.0);
  EXPECT_EQ(e, 7.0);
  // Constant input is the degenerate case: the first step gives k = -1 and cancels the errors, so
  // the later steps meet a zero denominator.
  EXPECT_EQ(BurgLpc(x.data(), kBurgMaxSamples, kBurgMaxOrder, a, &e), 0);
  // All zeros: no prediction, no energy.
  std::vector<double> zero(100, 0.0);
  ASSERT_EQ(BurgLpc(zero.data(), 100, 4, a, &e), 0);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(a[1], 0.0);
}

}  // namespace
}  // namespace zomirel
