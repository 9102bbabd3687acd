/*
 * Checks the root solver, its reciprocal wrappers and the polynomial builders, first on small
 * cases that can be worked by hand and then against numpy. The hand cases also pin down return
 * codes, the order in which roots are stored, and which output elements stay untouched, using
 * preset values as markers. The numpy comparison needs /usr/bin/python3 with numpy; it collects
 * all polynomials first so that one child process can serve them, then matches roots by distance
 * because the two solvers may order them differently.
 */
#include "modules/libAecmaec/PolyCompanion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zomirel {
namespace poly_companion_test {

// Sweeps allowed per eigenvalue or pair, since the solver restarts its count after each split.
constexpr int kIter = 60;
// About 45 times the double rounding unit of 2.2e-16, so rounding noise does not hold up a split.
constexpr double kEps = 1e-14;

// No polynomial here exceeds degree 2, so the solver answers from its closed forms without a
// sweep.
TEST(PolyCompanionTest, WorkedReciprocalRoots) {
  DualComplex out[4];
  const double linear[] = {-2.0, 1.0};
  EXPECT_EQ(Poly_ReciprocalRoots(linear, 1, out, kIter, kEps), 2);
  EXPECT_FLOAT_EQ(out[0].re, 0.5f);
  EXPECT_FLOAT_EQ(out[0].im, 0.0f);

  const double unit_pair[] = {1.0, 0.0, 1.0};
  double wr[2], wi[2];
  EXPECT_EQ(Poly_RootsCompanion(unit_pair, 2, wr, wi, kIter, kEps), 1);
  // Exact comparison works because t = 0, d = 1, disc = -4 and sq = 2 carry no rounding. The root
  // with negative im takes the lower index.
  EXPECT_EQ(wr[0], 0.0);
  EXPECT_EQ(wr[1], 0.0);
  EXPECT_EQ(wi[0], -1.0);
  EXPECT_EQ(wi[1], 1.0);
  EXPECT_EQ(Poly_ReciprocalRoots(unit_pair, 2, out, kIter, kEps), 2);
  // The reciprocal of -i is i, so the signs swap relative to wi.
  EXPECT_FLOAT_EQ(out[0].im, 1.0f);
  EXPECT_FLOAT_EQ(out[1].im, -1.0f);

  const double real_pair[] = {2.0, -3.0, 1.0};
  EXPECT_EQ(Poly_RootsCompanion(real_pair, 2, wr, wi, kIter, kEps), 1);
  EXPECT_DOUBLE_EQ(wr[1], 2.0);
  EXPECT_DOUBLE_EQ(wr[0], 1.0);
  // The root 1 lies on the circle: its squared modulus is not below 1, so the result is still 2.
  EXPECT_EQ(Poly_ReciprocalRoots(real_pair, 2, out, kIter, kEps), 2);
  EXPECT_FLOAT_EQ(out[0].re, 1.0f);
  EXPECT_FLOAT_EQ(out[1].re, 0.5f);

  // The root 0.5 has squared modulus 0.25, which gives 1, yet the reciprocal is written all the
  // same.
  const double outside[] = {-0.5, 1.0};
  EXPECT_EQ(Poly_ReciprocalRoots(outside, 1, out, kIter, kEps), 1);
  EXPECT_FLOAT_EQ(out[0].re, 2.0f);

  // x + x^2 has roots 0 and -1; the marker 42 shows that out is not written even for the
  // invertible root.
  const double zero_root[] = {0.0, 1.0, 1.0};
  out[0].re = 42.0f;
  EXPECT_EQ(Poly_ReciprocalRoots(zero_root, 2, out, kIter, kEps), -2);
  EXPECT_EQ(out[0].re, 42.0f);

  const double constant[] = {3.0};
  EXPECT_EQ(Poly_ReciprocalRoots(constant, 0, out, kIter, kEps), 2);
}

TEST(PolyCompanionTest, DualFormFillsPolarPair) {
  const double c[] = {1.0, 0.0, 4.0};  // roots +-i/2, reciprocals -+2i
  DualComplex out[2];
  // Both reciprocals lie outside the unit circle; the 1 is the solver's success code.
  EXPECT_EQ(Poly_ReciprocalRootsDual(c, 2, out, kIter, kEps), 1);
  for (const DualComplex& z : out) {
    EXPECT_NEAR(z.re, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(std::fabs(z.im), 2.0f);
    EXPECT_FLOAT_EQ(z.mag, 2.0f);
    EXPECT_FLOAT_EQ(std::fabs(z.arg), 1.57079637f);
    EXPECT_EQ(z.arg > 0.0f, z.im > 0.0f);
  }
}

TEST(PolyCompanionTest, NoSweepsAllowedFailsOnlyWhereASweepIsNeeded) {
  DualComplex out[3];
  // A quadratic is split off before the sweep limit is looked at, so a limit of 0 still succeeds.
  // The cubic, with roots 1, 2 and 3, has no negligible subdiagonal entry and needs a sweep.
  const double quad[] = {2.0, -3.0, 1.0};
  EXPECT_EQ(Poly_ReciprocalRoots(quad, 2, out, 0, kEps), 2);
  const double cubic[] = {-6.0, 11.0, -6.0, 1.0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Poly_ReciprocalRoots(cubic, 3, out, 0, kEps), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fail\n");
}

TEST(PolyCompanionTest, RefusesBadInput) {
  // 102 coefficients make degree 101, one above the limit.
  std::vector<double> big(102, 1.0);
  DualComplex out[101];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double zero_lead[] = {1.0, 2.0, 0.0};
  const double with_nan[] = {1.0, nan, 1.0};
  EXPECT_EQ(Poly_ReciprocalRoots(big.data(), 101, out, kIter, kEps), kPolyBadInput);
  EXPECT_EQ(Poly_ReciprocalRootsDual(big.data(), 101, out, kIter, kEps), kPolyBadInput);
  EXPECT_EQ(Poly_ReciprocalRoots(zero_lead, 2, out, kIter, kEps), kPolyBadInput);
  EXPECT_EQ(Poly_ReciprocalRoots(with_nan, 2, out, kIter, kEps), kPolyBadInput);
  EXPECT_EQ(Poly_ReciprocalRoots(zero_lead, -1, out, kIter, kEps), kPolyBadInput);
  double wr[2], wi[2];
  EXPECT_EQ(Poly_RootsCompanion(zero_lead, 2, wr, wi, kIter, kEps), kPolyBadInput);
  float poly[4];
  // Order 3 is refused for being odd, before any record is read.
  EXPECT_EQ(Poly_FromConjugateRoots(poly, 3, out), kPolyBadInput);
}

TEST(PolyCompanionTest, BuildsPolynomialsFromRoots) {
  DualComplex roots[3];
  roots[0].re = 0.5f;
  roots[0].im = 0.5f;
  roots[1].re = 0.5f;
  roots[1].im = -0.5f;
  roots[2].re = 0.25f;
  float out[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(Poly_FromRoots(out, 3, roots), 1);
  // The pair gives {1, -1, 0.5}; times {1, -0.25} the middle terms are -0.25 - 1 = -1.25 and 0.25
  // + 0.5 = 0.75, the last -0.125.
  const float expected[] = {1.0f, -1.25f, 0.75f, -0.125f};
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[k], expected[k]) << k;
  // Order 3 fills four elements, so the fifth must keep its marker.
  EXPECT_EQ(out[4], 9.0f);

  DualComplex single;
  single.re = 0.5f;
  float lin[3] = {9, 9, 9};
  ASSERT_EQ(Poly_FromRoots(lin, 1, &single), 1);
  EXPECT_EQ(lin[0], 1.0f);
  EXPECT_EQ(lin[1], -0.5f);
  EXPECT_EQ(lin[2], 9.0f);

  // An unpaired complex root is not a real polynomial: refused, out untouched.
  float bad[3] = {9, 9, 9};
  EXPECT_EQ(Poly_FromRoots(bad, 1, roots), 0);
  EXPECT_EQ(bad[0], 9.0f);

  float none[1] = {9};
  // Order 0 reads no records, so a null array is accepted and the empty product 1 is stored.
  EXPECT_EQ(Poly_FromConjugateRoots(none, 0, nullptr), 1);
  EXPECT_EQ(none[0], 1.0f);
}

// n itself has no upper limit; the 101st real record triggers the refusal, before out is written.
TEST(PolyCompanionTest, MoreThanAHundredRealRootsRefused) {
  std::vector<DualComplex> roots(101);
  for (int i = 0; i < 101; ++i) roots[i].re = 0.001f * i;
  std::vector<float> out(102, 9.0f);
  EXPECT_EQ(Poly_FromRoots(out.data(), 101, roots.data()), 0);
  EXPECT_EQ(out[0], 9.0f);
}

// numpy.roots of each coefficient set (lowest power first), one Python run
// for all of them; a line "-" ends each set.
std::vector<std::vector<std::complex<double>>> NumpyRoots(const std::vector<std::vector<double>>& sets) {
  // The script reverses each set because numpy.roots expects the highest power first.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, numpy\n"
      "for s in \" \".join(sys.argv[1:]).split(\"|\"):\n"
      "  c = [float(v) for v in s.split()]\n"
      "  [print(repr(r.real), repr(r.imag)) for r in numpy.roots(c[::-1])]\n"
      "  print(\"-\")'";
  char buf[64];
  for (size_t i = 0; i < sets.size(); ++i) {
    // The quotes make the shell pass the bar as an argument instead of starting a pipeline.
    if (i > 0) cmd += " '|'";
    for (double v : sets[i]) {
      // Seventeen significant digits let Python read back exactly the same double.
      std::snprintf(buf, sizeof(buf), " %.17g", v);
      cmd += buf;
    }
  }
  std::vector<std::vector<std::complex<double>>> roots(1);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    double re = 0, im = 0;
    // A negative real part also starts with '-', so the next character must end the line.
    if (line[0] == '-' && (line[1] == '\n' || line[1] == '\0')) {
      roots.emplace_back();
    } else if (std::sscanf(line, "%lf %lf", &re, &im) == 2) {
      roots.back().emplace_back(re, im);
    }
  }
  pclose(pipe);
  // Each separator opens a new set, leaving an unused one after the last.
  roots.pop_back();
  return roots;
}

TEST(PolyCompanionTest, AgreesWithNumpyOnRandomPolynomials) {
  std::mt19937 rng(20261213);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::vector<double>> sets;
  for (int trial = 0; trial < 40; ++trial) {
    // Sizes run from 2 to 21, so degrees 1 to 20 are each tried twice.
    std::vector<double> c(2 + trial % 20);
    for (double& v : c) v = gauss(rng);
    sets.push_back(c);
  }
  const auto all = NumpyRoots(sets);
  ASSERT_EQ(all.size(), sets.size()) << "numpy (python3-numpy) unavailable";
  for (size_t t = 0; t < sets.size(); ++t) {
    const std::vector<double>& c = sets[t];
    const int n = static_cast<int>(c.size()) - 1;
    const std::vector<std::complex<double>>& want = all[t];
    ASSERT_EQ(static_cast<int>(want.size()), n);
    std::vector<double> wr(n), wi(n);
    ASSERT_EQ(Poly_RootsCompanion(c.data(), n, wr.data(), wi.data(), kIter, kEps), 1) << "degree " << n;
    // Each computed root may be claimed once, so one good root cannot stand in for two expected
    // ones.
    std::vector<bool> used(n, false);
    for (const auto& w : want) {
      int best = -1;
      double best_dist = 1e300;
      for (int i = 0; i < n; ++i) {
        if (used[i]) continue;
        const double dist = std::abs(std::complex<double>(wr[i], wi[i]) - w);
        if (dist < best_dist) {
          best_dist = dist;
          best = i;
        }
      }
      ASSERT_GE(best, 0);
      used[best] = true;
      // The tolerance is absolute up to modulus 1 and relative beyond: a root of modulus 50 may be
      // off by 5e-5.
      EXPECT_LT(best_dist, 1e-6 * std::max(1.0, std::abs(w))) << "degree " << n << " root " << w;
    }
  }
}

}  // namespace
}  // namespace zomirel
