/*
 * Compares the real and complex evaluators, derivatives and refinement steps with hand-worked
 * values and with std::complex sums, then checks the grid search and the order limit. Marker
 * values left in output arrays show which slots a call wrote.
 */
#include "modules/libAecmaec/PolyZinv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "modules/libAecmaec/PolyCompanion.h"

namespace zomirel {
namespace poly_zinv_test {

// Sets only the modulus and angle, which is all the complex evaluators read; re and im do not
// follow.
DualComplex Polar(float mag, float arg) {
  DualComplex z;
  z.mag = mag;
  z.arg = arg;
  return z;
}

TEST(PolyZinvTest, RealEvaluationAndDerivatives) {
  const float c[] = {1.0f, -0.5f};
  EXPECT_EQ(Poly_EvalZinv(c, 1, 0.5f), 0.0f);
  EXPECT_EQ(Poly_EvalZinv(c, 1, 1.0f), 0.5f);
  EXPECT_EQ(Poly_EvalZinv(c, -1, 1.0f), 0.0f);

  // Order 2 needs four output slots, so the array has a spare one whose 9 must be overwritten by
  // -6.
  float d[4] = {1.0f, 2.0f, 3.0f, 9.0f};
  ASSERT_EQ(Poly_DerivZinv(d, 2, d), 1);  // in place
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 0.0f);
  // The k = 0 term multiplies by minus zero, so a positive coefficient leaves a negative zero
  // here.
  EXPECT_TRUE(std::signbit(d[1]));
  EXPECT_EQ(d[2], -2.0f);
  EXPECT_EQ(d[3], -6.0f);

  // A = 1 + 2/x + 3/x^2: A' = -2/x^2 - 6/x^3, A'' = 4/x^3 + 18/x^4.
  const float q[] = {1.0f, 2.0f, 3.0f};
  EXPECT_FLOAT_EQ(Poly_EvalDerivZinv(q, 2, 2.0f), -0.5f - 0.75f);
  EXPECT_FLOAT_EQ(Poly_EvalSecondDerivZinv(q, 2, 2.0f), 0.5f + 1.125f);
}

TEST(PolyZinvTest, RealStepsAndFailureValue) {
  const float c[] = {1.0f, -0.5f};
  // A(0.6) = 0.1667 and A'(0.6) = 1.3889, so the step is 0.12.
  EXPECT_NEAR(Poly_NewtonStepZinv(c, 1, 0.6f), 0.48f, 1e-6f);
  EXPECT_EQ(Poly_NewtonStepZinv(c, 1, 1.0f), 0.0f);
  const float one[] = {1.0f};
  // A constant has a derivative of exactly zero, and so a zero second derivative; both steps must
  // refuse.
  EXPECT_EQ(Poly_NewtonStepZinv(one, 0, 0.3f), -123456792.0f);
  EXPECT_EQ(Poly_QuadraticStepZinv(one, 0, 0.3f), -123456792.0f);
  // Near the root 0.5 the quadratic step lands much closer than Newton's.
  const float newton = Poly_NewtonStepZinv(c, 1, 0.55f);
  const float quad = Poly_QuadraticStepZinv(c, 1, 0.55f);
  // Newton gives 0.495 and the quadratic step about 0.4996, an error roughly thirteen times
  // smaller.
  EXPECT_LT(std::fabs(quad - 0.5f), std::fabs(newton - 0.5f) / 5.0f);
}

TEST(PolyZinvTest, ComplexEvaluationMatchesStdComplex) {
  const float c[] = {1.0f, -0.8f, 0.64f, 0.1f};
  const DualComplex z = Polar(0.9f, 0.7f);
  const std::complex<double> zc = std::polar(0.9, 0.7);
  std::complex<double> a = 0, d1 = 0, d2 = 0;
  for (int k = 0; k <= 3; ++k) {
    a += double(c[k]) * std::pow(zc, -k);
    // Reference sums written out term by term: one derivative brings down -k and a second one -(k
    // + 1), which makes k (k + 1) in the next line.
    d1 += -k * double(c[k]) * std::pow(zc, -(k + 1));
    d2 += k * (k + 1) * double(c[k]) * std::pow(zc, -(k + 2));
  }
  const std::pair<DualComplex, std::complex<double>> cases[] = {
      {Poly_EvalZinvComplex(c, 3, z), a},
      {Poly_EvalDerivZinvComplex(c, 3, z), d1},
      {Poly_EvalSecondDerivZinvComplex(c, 3, z), d2}};
  for (const auto& [got, want] : cases) {
    EXPECT_NEAR(got.mag, std::abs(want), 1e-4 * std::abs(want));
    EXPECT_NEAR(got.arg, std::arg(want), 1e-4);
  }
}

TEST(PolyZinvTest, ComplexStepsConvergeToARoot) {
  const float c[] = {1.0f, -0.8f, 0.64f};  // roots 0.4 +- 0.6928i
  DualComplex z = Polar(0.7f, 1.0f);
  for (int i = 0; i < 20; ++i) z = Poly_NewtonStepZinvComplex(c, 2, z);
  // The product of the conjugate roots is 0.64, so each has modulus 0.8.
  EXPECT_NEAR(z.mag, 0.8f, 1e-5f);
  EXPECT_NEAR(z.arg, std::atan2(0.69282f, 0.4f), 1e-4f);

  // The quadratic step's factor q makes z q = z - (A' + sqrt(A'^2 - 2 A A''))/A''
  // with the principal square root.
  const DualComplex y = Polar(0.7f, 1.0f);
  const std::complex<double> yc = std::polar(0.7, 1.0);
  std::complex<double> a = 0, d1 = 0, d2 = 0;
  for (int k = 0; k <= 2; ++k) {
    a += double(c[k]) * std::pow(yc, -k);
    d1 += -k * double(c[k]) * std::pow(yc, -(k + 1));
    d2 += k * (k + 1) * double(c[k]) * std::pow(yc, -(k + 2));
  }
  const std::complex<double> next = yc - (d1 + std::sqrt(d1 * d1 - 2.0 * a * d2)) / d2;
  const DualComplex q = Poly_QuadraticStepZinvComplex(c, 2, y);
  // q is a factor, so it has to be multiplied by y before it can be compared with the point next.
  const DualComplex got = Cx_FromPolar(Cx_MulPolar(y, q));
  EXPECT_NEAR(got.re, next.real(), 1e-4);
  EXPECT_NEAR(got.im, next.imag(), 1e-4);
}

TEST(PolyZinvTest, GridSearch) {
  const float inside[] = {1.0f, -0.8f, 0.64f};
  DualComplex out[2];
  // With n = 2 only one root is wanted, so the second slot must keep this marker.
  out[1].re = 77.0f;
  EXPECT_EQ(Poly_FindRootsGrid(out, inside, 2), 0);
  EXPECT_NEAR(out[0].re, 0.4f, 1e-4f);
  EXPECT_NEAR(out[0].im, 0.69282f, 1e-4f);
  EXPECT_EQ(out[1].re, 77.0f);

  // Both roots have modulus 1.2. Searches that settle there fail the test for the inside of the
  // unit circle, and the grid runs out.
  const float outside[] = {1.0f, 0.0f, 1.44f};  // roots +-1.2i
  EXPECT_EQ(Poly_FindRootsGrid(out, outside, 2), -1);

  // Fourth order with two pairs inside the circle.
  DualComplex roots[4];
  roots[0].re = 0.3f;
  roots[0].im = 0.5f;
  roots[1].re = 0.3f;
  roots[1].im = -0.5f;
  roots[2].re = -0.6f;
  roots[2].im = 0.2f;
  roots[3].re = -0.6f;
  roots[3].im = -0.2f;
  float poly[5];
  ASSERT_EQ(Poly_FromRoots(poly, 4, roots), 1);
  // Only the upper member of each pair is stored, so two slots are enough for order 4.
  DualComplex found[2];
  ASSERT_EQ(Poly_FindRootsGrid(found, poly, 4), 0);
  // The order of the found roots depends on which grid start reaches them first, so each wanted
  // root is looked for in both slots.
  for (const DualComplex& want : {roots[0], roots[2]}) {
    bool hit = false;
    for (const DualComplex& f : found) hit |= std::hypot(f.re - want.re, f.im - want.im) < 1e-3f;
    EXPECT_TRUE(hit) << want.re << "+" << want.im << "i";
  }
}

TEST(PolyZinvTest, OrdersAboveTheLimitRefused) {
  std::vector<float> c(200, 0.01f);
  c[0] = 1.0f;
  std::vector<float> out(202, 5.0f);
  EXPECT_EQ(Poly_DerivZinv(out.data(), 198, c.data()), kPolyBadInput);
  // The marker 5 survives, so the refusal happens before anything is written.
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_TRUE(std::isnan(Poly_EvalSecondDerivZinv(c.data(), 198, 0.5f)));
  EXPECT_EQ(Poly_NewtonStepZinv(c.data(), 198, 0.5f), kPolyStepFailure);
  DualComplex roots[100];
  EXPECT_EQ(Poly_FindRootsGrid(roots, c.data(), 198), kPolyBadInput);
  // The limit itself is usable.
  EXPECT_TRUE(std::isfinite(Poly_EvalSecondDerivZinv(c.data(), 197, 1.5f)));
}

}  // namespace
}  // namespace zomirel
