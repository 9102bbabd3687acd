/*
 * Checks both forms of the complex record against values worked by hand. Rect and Polar each set
 * one pair and leave the other at zero, so a test feeds an operation the form it reads. Exact
 * comparison is used where the float result is exact, and a tolerance where rounding enters.
 */
#include "modules/libAecmaec/DualComplex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zomirel {
namespace dual_complex_test {

DualComplex Rect(float re, float im) {
  DualComplex z;
  z.re = re;
  z.im = im;
  return z;
}

DualComplex Polar(float mag, float arg) {
  DualComplex z;
  z.mag = mag;
  z.arg = arg;
  return z;
}

TEST(DualComplexTest, PhaseRuleOnAxesAndQuadrants) {
  // mag and arg are the polar pair expected for re and im; the rows cover the origin, the four
  // half-axes and three of the quadrants.
  struct {
    float re, im, mag, arg;
  } cases[] = {{0.0f, 0.0f, 0.0f, -1.57079637f},  {-1.0f, 0.0f, 1.0f, 3.14159274f},
               {-1.0f, -1.0f, std::sqrt(2.0f), -2.3561945f}, {0.0f, -2.0f, 2.0f, -1.57079637f},
               {0.0f, 3.0f, 3.0f, 1.57079637f},  {2.0f, 0.0f, 2.0f, 0.0f},
               {1.0f, 1.0f, std::sqrt(2.0f), 0.785398163f}, {-1.0f, 1.0f, std::sqrt(2.0f), 2.3561945f}};
  for (const auto& c : cases) {
    const DualComplex p = Cx_ToPolar(Rect(c.re, c.im));
    EXPECT_EQ(p.re, c.re);
    EXPECT_EQ(p.im, c.im);
    EXPECT_FLOAT_EQ(p.mag, c.mag) << c.re << "," << c.im;
    EXPECT_FLOAT_EQ(p.arg, c.arg) << c.re << "," << c.im;
  }
  // NaN is neither equal to zero nor above it, so with im at 0 the second test in Cx_PhaseOf
  // returns pi.
  EXPECT_FLOAT_EQ(Cx_PhaseOf(std::nanf(""), 0.0f), 3.14159274f);
}

TEST(DualComplexTest, PolarOperationsDoNotWrapAndGuardZeroDivisor) {
  // The phases add to 6, beyond pi, and must stay 6; wrapping would give about -0.28.
  const DualComplex prod = Cx_MulPolar(Polar(2.0f, 3.0f), Polar(1.5f, 3.0f));
  EXPECT_FLOAT_EQ(prod.mag, 3.0f);
  EXPECT_FLOAT_EQ(prod.arg, 6.0f);

  const DualComplex zero = Cx_DivPolar(Polar(5.0f, 1.0f), Polar(0.0f, 2.0f));
  EXPECT_EQ(zero.mag, 0.0f);
  EXPECT_EQ(zero.arg, 0.0f);

  const DualComplex q = Cx_DivPolar(Polar(6.0f, 1.0f), Polar(2.0f, 3.0f));
  EXPECT_FLOAT_EQ(q.mag, 3.0f);
  EXPECT_FLOAT_EQ(q.arg, -2.0f);

  // A square root in polar form: 4^0.5 = 2, and the phase is halved.
  const DualComplex pw = Cx_PowPolar(Polar(4.0f, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(pw.mag, 2.0f);
  EXPECT_FLOAT_EQ(pw.arg, 0.5f);

  EXPECT_FLOAT_EQ(Cx_ConjPolar(Polar(1.0f, 0.25f)).arg, -0.25f);
}

TEST(DualComplexTest, FromPolarRoundsDoubleProducts) {
  // The float nearest pi/2 lies about 4.37e-8 above it, so 2 * cos gives about -8.74e-8 and not 0,
  // while the sine part rounds to exactly 2.
  const DualComplex r = Cx_FromPolar(Polar(2.0f, static_cast<float>(M_PI / 2)));
  EXPECT_NEAR(r.re, -8.74e-8f, 1e-9f);
  EXPECT_NE(r.re, 0.0f);
  EXPECT_EQ(r.im, 2.0f);
}

TEST(DualComplexTest, RectangularArithmetic) {
  const DualComplex a = Rect(1.0f, 2.0f);
  const DualComplex b = Rect(3.0f, -1.0f);
  const DualComplex s = Cx_Add(a, b);
  EXPECT_EQ(s.re, 4.0f);
  EXPECT_EQ(s.im, 1.0f);
  const DualComplex d = Cx_Sub(a, b);
  EXPECT_EQ(d.re, -2.0f);
  EXPECT_EQ(d.im, 3.0f);
  const DualComplex m = Cx_Mul(a, b);  // (1+2i)(3-i) = 5 + 5i
  EXPECT_EQ(m.re, 5.0f);
  EXPECT_EQ(m.im, 5.0f);
  // Undoes the product: (5 + 5i) / (3 - i) = (10 + 20i) / 10 = 1 + 2i.
  const DualComplex q = Cx_Div(m, b);
  EXPECT_FLOAT_EQ(q.re, 1.0f);
  EXPECT_FLOAT_EQ(q.im, 2.0f);
  const DualComplex c = Cx_Conj(a);
  EXPECT_EQ(c.im, -2.0f);
  const DualComplex sc = Cx_Scale(a, -2.0f);
  EXPECT_EQ(sc.re, -2.0f);
  EXPECT_EQ(sc.im, -4.0f);
  EXPECT_FLOAT_EQ(Cx_Abs(Rect(3.0f, 4.0f)), 5.0f);
}

TEST(DualComplexTest, DivisionByNearZeroGivesFiniteZero) {
  // The modulus 1e-20 is under the 1e-14 floor, so zero comes back instead of a quotient near
  // 1e20.
  const DualComplex q = Cx_Div(Rect(1.0f, 1.0f), Rect(1e-20f, 0.0f));
  EXPECT_EQ(q.re, 0.0f);
  EXPECT_EQ(q.im, 0.0f);
}

}  // namespace
}  // namespace zomirel
