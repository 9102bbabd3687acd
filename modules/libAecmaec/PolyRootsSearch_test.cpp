/*
 * Checks Poly_RootsSearch on small polynomials with known roots, on refused input and against the
 * companion solver, then drives PolySearch_NextProbe by hand. The expected array positions also
 * pin the storage order, from the highest index down.
 */
#include "modules/libAecmaec/PolyRootsSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "modules/libAecmaec/PolyCompanion.h"

namespace zomirel {
namespace poly_roots_search_test {

TEST(PolyRootsSearchTest, WorkedExamples) {
  double re[3], im[3];
  {
    double c[] = {-2.0, 1.0};
    EXPECT_EQ(Poly_RootsSearch(c, 1, re, im), 1);
    EXPECT_NEAR(re[0], 2.0, 5e-11);
    EXPECT_EQ(im[0], 0.0);
  }
  {
    // The search starts in the upper half plane and reaches y = 1. The conjugate -i goes to the
    // higher index and i to the one below.
    double c[] = {1.0, 0.0, 1.0};
    EXPECT_EQ(Poly_RootsSearch(c, 2, re, im), 1);
    EXPECT_NEAR(re[1], 0.0, 1e-9);
    EXPECT_NEAR(im[1], -1.0, 1e-9);
    EXPECT_NEAR(re[0], 0.0, 1e-9);
    EXPECT_NEAR(im[0], 1.0, 1e-9);
  }
  {
    // Both roots come from the zero-stripping loop, which returns before any Newton step is taken.
    double c[] = {0.0, 0.0, 1.0};
    EXPECT_EQ(Poly_RootsSearch(c, 2, re, im), 1);
    EXPECT_EQ(re[0], 0.0);
    EXPECT_EQ(re[1], 0.0);
  }
  {
    // The root 2 is found first and fills re[1]; deflation leaves one degree, which gives 3 in
    // re[0].
    double c[] = {6.0, -5.0, 1.0};
    EXPECT_EQ(Poly_RootsSearch(c, 2, re, im), 1);
    EXPECT_NEAR(re[1], 2.0, 1e-9);
    EXPECT_NEAR(re[0], 3.0, 1e-9);
  }
}

TEST(PolyRootsSearchTest, DegreeZeroPrintsFail) {
  double re[3], im[3];
  double constant[] = {5.0};
  // Both upper coefficients vanish when added to 1, so the degree drops to 0 although n is 2.
  double tiny[] = {5.0, 1e-17, -1e-17};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Poly_RootsSearch(constant, 0, re, im), -1);
  EXPECT_EQ(Poly_RootsSearch(tiny, 2, re, im), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fail\nfail\n");
  double with_nan[] = {1.0, std::numeric_limits<double>::quiet_NaN(), 1.0};
  EXPECT_EQ(Poly_RootsSearch(with_nan, 2, re, im), kPolyBadInput);
}

TEST(PolyRootsSearchTest, AgreesWithCompanionSolverOnRandomPolynomials) {
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    // Forty trials cover each degree from 1 to 20 twice.
    const int n = 1 + trial % 20;
    std::vector<double> c(n + 1);
    for (double& v : c) v = gauss(rng);
    // The search overwrites its coefficients, so it gets a copy and the companion solver still
    // sees the input.
    std::vector<double> work = c;
    std::vector<double> re(n), im(n), wr(n), wi(n);
    ASSERT_EQ(Poly_RootsSearch(work.data(), n, re.data(), im.data()), 1);
    ASSERT_EQ(Poly_RootsCompanion(c.data(), n, wr.data(), wi.data(), 60, 1e-14), 1);
    // The two solvers may order the roots differently. Each root is paired with the nearest unused
    // one, so a root found twice cannot match the same partner again.
    std::vector<bool> used(n, false);
    for (int i = 0; i < n; ++i) {
      const std::complex<double> got(re[i], im[i]);
      int best = -1;
      double best_dist = 1e300;
      for (int j = 0; j < n; ++j) {
        const double d = std::abs(std::complex<double>(wr[j], wi[j]) - got);
        if (!used[j] && d < best_dist) {
          best = j;
          best_dist = d;
        }
      }
      ASSERT_GE(best, 0);
      used[best] = true;
      EXPECT_LT(best_dist, 1e-5 * std::max(1.0, std::abs(got))) << "degree " << n << " root " << got;
    }
  }
}

TEST(PolyRootsSearchTest, CircleProbesWalkTheTurnThenShrink) {
  const double zb_re = 0.0, zb_im = 0.0;
  double z_re = 0, z_im = 0, dz_re = 0.5, dz_im = 0.0, r = 0, dt = 0, t = 0;
  const int m = 2;
  int searching = 0, started = 0;
  ASSERT_EQ(PolySearch_NextProbe(&zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &r, &dt, &t, &m, &searching,
                                 &started),
            0);
  EXPECT_EQ(searching, 1);
  EXPECT_DOUBLE_EQ(r, 0.5);
  EXPECT_DOUBLE_EQ(t, 6.28 / 9.0);
  EXPECT_NEAR(std::hypot(z_re, z_im), 0.5, 1e-12);
  // From radius 0.5 with nine probes a turn, the radius stays above 1e-7 for 31 turns, about 279
  // probes.
  int probes = 1;
  while (PolySearch_NextProbe(&zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &r, &dt, &t, &m, &searching,
                              &started) == 0) {
    ++probes;
    ASSERT_LT(probes, 100000);
  }
  EXPECT_LE(r, 1e-7);
  EXPECT_GT(probes, 9 * 20);  // about nine probes per turn, radius shrinking by 1.67 each turn
}

}  // namespace
}  // namespace zomirel
