/*
 * Does complex arithmetic on records passed by value, so the caller's operands stay unchanged. The
 * rectangular operations work on re and im, the polar ones on mag and arg, and neither kind
 * refreshes the other pair. Call Cx_ToPolar or Cx_FromPolar before switching form, or the next
 * operation reads stale values. With two operands, the pair that is not computed comes from a.
 */
#include "modules/libAecmaec/DualComplex.h"

#include <cmath>

namespace zomirel {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr float kHalfPiF = 1.57079637f;
constexpr float kPiF = 3.14159274f;
constexpr double kDivisorFloor = 1e-14;
}  // namespace

float Cx_PhaseOf(float re, float im) {
  // Tested first, so that the ratio below does not divide by zero.
  if (re == 0.0f) return im > 0.0f ? kHalfPiF : -kHalfPiF;
  if (im == 0.0f) return re > 0.0f ? 0.0f : kPiF;
  const float ratio = im / re;
  if (re > 0.0f) return static_cast<float>(std::atan(static_cast<double>(ratio)));
  // atan covers just -pi/2 to pi/2, so the left half-plane is shifted by pi according to the sign
  // of im: (-1, 1) gives -pi/4 + pi = 3pi/4.
  const double base = std::atan(static_cast<double>(ratio));
  return static_cast<float>(im > 0.0f ? base + kPi : base - kPi);
}

float Cx_Abs(DualComplex z) { return std::sqrt(z.re * z.re + z.im * z.im); }

DualComplex Cx_Conj(DualComplex z) {
  z.im = -z.im;
  return z;
}

DualComplex Cx_ConjPolar(DualComplex z) {
  z.arg = -z.arg;
  return z;
}

DualComplex Cx_ToPolar(DualComplex z) {
  z.mag = std::sqrt(z.re * z.re + z.im * z.im);
  z.arg = Cx_PhaseOf(z.re, z.im);
  return z;
}

DualComplex Cx_FromPolar(DualComplex z) {
  const double mag = z.mag;
  const double arg = z.arg;
  z.re = static_cast<float>(mag * std::cos(arg));
  z.im = static_cast<float>(mag * std::sin(arg));
  return z;
}

DualComplex Cx_Add(DualComplex a, DualComplex b) {
  a.re = a.re + b.re;
  a.im = a.im + b.im;
  return a;
}

DualComplex Cx_Sub(DualComplex a, DualComplex b) {
  a.re = a.re - b.re;
  a.im = a.im - b.im;
  return a;
}

DualComplex Cx_Mul(DualComplex a, DualComplex b) {
  // A separate record is needed because the line for im still reads the old a.re.
  DualComplex r = a;
  r.re = a.re * b.re - a.im * b.im;
  r.im = a.re * b.im + a.im * b.re;
  return r;
}

DualComplex Cx_Scale(DualComplex a, float s) {
  a.re = a.re * s;
  a.im = a.im * s;
  return a;
}

DualComplex Cx_Div(DualComplex a, DualComplex b) {
  DualComplex r = a;
  const float sr = b.re * b.re;
  const float si = b.im * b.im;
  const float abs_b = std::sqrt(sr + si);
  // Written as a negated comparison so that a NaN modulus also takes the zero branch.
  if (!(static_cast<double>(abs_b) > kDivisorFloor)) {
    r.re = 0.0f;
    r.im = 0.0f;
    return r;
  }
  const float n = sr + si;
  r.re = (a.re * b.re + a.im * b.im) / n;
  r.im = (a.im * b.re - a.re * b.im) / n;
  return r;
}

DualComplex Cx_MulPolar(DualComplex a, DualComplex b) {
  a.mag = a.mag * b.mag;
  a.arg = a.arg + b.arg;
  return a;
}

DualComplex Cx_DivPolar(DualComplex a, DualComplex b) {
  if (b.mag == 0.0f) {
    a.mag = 0.0f;
    a.arg = 0.0f;
    return a;
  }
  a.mag = a.mag / b.mag;
  a.arg = a.arg - b.arg;
  return a;
}

DualComplex Cx_PowPolar(DualComplex a, float p) {
  a.mag = static_cast<float>(std::pow(static_cast<double>(a.mag), static_cast<double>(p)));
  a.arg = a.arg * p;
  return a;
}

}  // namespace zomirel
