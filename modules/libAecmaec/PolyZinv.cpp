/*
 * Evaluates a polynomial in negative powers, its first two derivatives and the refinement steps
 * built on them, in float with double intermediates. Derive turns one coefficient set into the
 * next, one order longer, so the same two evaluators serve the function and both derivatives.
 * Complex points travel as modulus and angle for powers, products and quotients, and pass through
 * Rect for sums. Poly_FindRootsGrid runs the complex Newton step from many starting points and
 * keeps distinct results. A step that cannot be taken is reported through a special value, which
 * callers must test before using the result.
 */
#include "modules/libAecmaec/PolyZinv.h"

#include <cmath>
#include <limits>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/PolyCompanion.h"

namespace zomirel {

namespace {

constexpr int kWork = 200;
// Must stay above the modulus 10 at which Poly_FindRootsGrid abandons a start, since that test is
// how the search notices a failed step.
constexpr float kUnreachable = 1e30f;

// A negative order passes, even with a null c, because the callers answer it without reading any
// coefficient.
bool OrderUsable(const float* c, int n, const char* who) {
  if (n > kPolyZinvMaxOrder || (n >= 0 && c == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: order %d refused", who, n);
    return false;
  }
  return true;
}

// d[0] = 0, d[k + 1] = -k c[k]; n + 2 entries.
void Derive(const float* c, int n, float* d) {
  // The copy lets d and c be the same array; otherwise writing d[k + 1] would destroy c[k + 1]
  // before it is read.
  float copy[kWork];
  for (int k = 0; k <= n; ++k) copy[k] = c[k];
  d[0] = 0.0f;
  // {1, 2, 3} becomes {0, -0, -2, -6}: the slope of 3 z^-2 is -6 z^-3, so its factor moves up one
  // slot.
  for (int k = 0; k <= n; ++k) d[k + 1] = -static_cast<float>(k) * copy[k];
}

// The sum is rounded to float after each term. At x = 0 the powers beyond k = 0 are infinite, so
// the result is infinite or NaN when m is at least 1.
float EvalSet(const float* e, int m, float x) {
  float acc = 0.0f;
  for (int k = 0; k <= m; ++k) {
    acc = static_cast<float>(static_cast<double>(acc) +
                             std::pow(static_cast<double>(x), static_cast<double>(-k)) * static_cast<double>(e[k]));
  }
  return acc;
}

struct Rect {
  float re = 0.0f;
  float im = 0.0f;
};

// Reads only z.mag and z.arg: z^-k has modulus mag^-k and angle -k arg. A caller that fills just
// re and im gets a wrong point.
Rect EvalSetComplex(const float* e, int m, DualComplex z) {
  Rect sum;
  for (int k = 0; k <= m; ++k) {
    const float p = static_cast<float>(std::pow(static_cast<double>(z.mag), static_cast<double>(-k)));
    const float angle = static_cast<float>(-k) * z.arg;
    const float tr = static_cast<float>(static_cast<double>(p) * std::cos(static_cast<double>(angle)));
    const float ti = static_cast<float>(static_cast<double>(p) * std::sin(static_cast<double>(angle)));
    sum.re += e[k] * tr;
    sum.im += e[k] * ti;
  }
  return sum;
}

DualComplex PolarOf(Rect r) {
  DualComplex z;
  z.re = r.re;
  z.im = r.im;
  return Cx_ToPolar(z);
}

Rect RectOf(float mag, float arg) {
  Rect r;
  r.re = static_cast<float>(static_cast<double>(mag) * std::cos(static_cast<double>(arg)));
  r.im = static_cast<float>(static_cast<double>(mag) * std::sin(static_cast<double>(arg)));
  return r;
}

DualComplex Unreachable() {
  DualComplex z;
  z.mag = kUnreachable;
  return z;
}

}  // namespace

float Poly_EvalZinv(const float* c, int n, float x) {
  if (n < 0) return 0.0f;
  if (!OrderUsable(c, n, "Poly_EvalZinv")) return std::numeric_limits<float>::quiet_NaN();
  return EvalSet(c, n, x);
}

int Poly_DerivZinv(float* out, int n, const float* c) {
  if (out == nullptr) return kPolyBadInput;
  if (n < 0) {
    out[0] = 0.0f;
    return 1;
  }
  if (!OrderUsable(c, n, "Poly_DerivZinv")) return kPolyBadInput;
  Derive(c, n, out);
  return 1;
}

float Poly_EvalDerivZinv(const float* c, int n, float x) {
  if (n < 0) return 0.0f;
  if (!OrderUsable(c, n, "Poly_EvalDerivZinv")) return std::numeric_limits<float>::quiet_NaN();
  float d[kWork];
  Derive(c, n, d);
  return EvalSet(d, n + 1, x);
}

float Poly_EvalSecondDerivZinv(const float* c, int n, float x) {
  if (n < 0) return 0.0f;
  if (!OrderUsable(c, n, "Poly_EvalSecondDerivZinv")) return std::numeric_limits<float>::quiet_NaN();
  float d[kWork];
  float dd[kWork];
  Derive(c, n, d);
  Derive(d, n + 1, dd);
  return EvalSet(dd, n + 2, x);
}

// For A = 1 - 0.5/x at x = 0.6, A is 0.1667 and A' is 1.3889, so the step is 0.12 and the result
// 0.48. A negative n gives a zero derivative and hence kPolyStepFailure.
float Poly_NewtonStepZinv(const float* c, int n, float x) {
  if (!OrderUsable(c, n, "Poly_NewtonStepZinv")) return kPolyStepFailure;
  const float d1 = Poly_EvalDerivZinv(c, n, x);
  const float a = Poly_EvalZinv(c, n, x);
  if (d1 == 0.0f) return kPolyStepFailure;
  return x - a / d1;
}

// Solves A + A' h + A'' h^2 / 2 = 0 for the move h. For A = 1 - 0.5/x at x = 0.6 it gives 0.4975,
// against Newton's 0.48 and the root 0.5. A negative discriminant yields NaN, not
// kPolyStepFailure.
float Poly_QuadraticStepZinv(const float* c, int n, float x) {
  if (!OrderUsable(c, n, "Poly_QuadraticStepZinv")) return kPolyStepFailure;
  const float d1 = Poly_EvalDerivZinv(c, n, x);
  const float a = Poly_EvalZinv(c, n, x);
  const float d2 = Poly_EvalSecondDerivZinv(c, n, x);
  if (d2 == 0.0f) return kPolyStepFailure;
  return x - (d1 - std::sqrt(d1 * d1 - 2.0f * (a * d2))) / d2;
}

DualComplex Poly_EvalZinvComplex(const float* c, int n, DualComplex z) {
  if (n < 0) return PolarOf(Rect{});
  if (!OrderUsable(c, n, "Poly_EvalZinvComplex")) return Unreachable();
  return PolarOf(EvalSetComplex(c, n, z));
}

DualComplex Poly_EvalDerivZinvComplex(const float* c, int n, DualComplex z) {
  if (n < 0) return PolarOf(Rect{});
  if (!OrderUsable(c, n, "Poly_EvalDerivZinvComplex")) return Unreachable();
  float d[kWork];
  Derive(c, n, d);
  return PolarOf(EvalSetComplex(d, n + 1, z));
}

DualComplex Poly_EvalSecondDerivZinvComplex(const float* c, int n, DualComplex z) {
  if (n < 0) return PolarOf(Rect{});
  if (!OrderUsable(c, n, "Poly_EvalSecondDerivZinvComplex")) return Unreachable();
  float d[kWork];
  float dd[kWork];
  Derive(c, n, d);
  Derive(d, n + 1, dd);
  return PolarOf(EvalSetComplex(dd, n + 2, z));
}

DualComplex Poly_NewtonStepZinvComplex(const float* c, int n, DualComplex z) {
  if (n < 0 || !OrderUsable(c, n, "Poly_NewtonStepZinvComplex")) return Unreachable();
  const DualComplex a = Poly_EvalZinvComplex(c, n, z);
  const DualComplex d1 = Poly_EvalDerivZinvComplex(c, n, z);
  // Tested before the quotient below, which would otherwise divide by a zero modulus.
  if (d1.re == 0.0f && d1.im == 0.0f) return Unreachable();
  const Rect step = RectOf(a.mag / d1.mag, a.arg - d1.arg);
  const Rect zr = RectOf(z.mag, z.arg);
  return PolarOf(Rect{zr.re - step.re, zr.im - step.im});
}

// Returns a factor, not a point: the caller multiplies z by it to get the refined position.
// Computed as (z A'' - (A' + root)) / (z A'').
DualComplex Poly_QuadraticStepZinvComplex(const float* c, int n, DualComplex z) {
  if (n < 0 || !OrderUsable(c, n, "Poly_QuadraticStepZinvComplex")) return Unreachable();
  const DualComplex a = Poly_EvalZinvComplex(c, n, z);
  const DualComplex d1 = Poly_EvalDerivZinvComplex(c, n, z);
  const DualComplex d2 = Poly_EvalSecondDerivZinvComplex(c, n, z);
  Rect two_a_d2 = RectOf(a.mag * d2.mag, a.arg + d2.arg);
  two_a_d2.re *= 2.0f;
  two_a_d2.im *= 2.0f;
  const Rect d1_sq = RectOf(d1.mag * d1.mag, 2.0f * d1.arg);
  const Rect disc{d1_sq.re - two_a_d2.re, d1_sq.im - two_a_d2.im};
  const DualComplex disc_polar = PolarOf(disc);
  // Square root in polar form: root of the modulus, half the angle.
  const Rect root = RectOf(std::sqrt(disc_polar.mag), disc_polar.arg * 0.5f);
  const Rect r = RectOf(z.mag * d2.mag, z.arg + d2.arg);
  // Written as a negated comparison so that a NaN modulus is refused as well.
  if (!(static_cast<double>(std::sqrt(r.re * r.re + r.im * r.im)) > 1e-14)) return Unreachable();
  const Rect d1r = RectOf(d1.mag, d1.arg);
  DualComplex num;
  num.re = r.re - (d1r.re + root.re);
  num.im = r.im - (d1r.im + root.im);
  DualComplex den;
  den.re = r.re;
  den.im = r.im;
  return Cx_ToPolar(Cx_Div(num, den));
}

int Poly_FindRootsGrid(DualComplex* out, const float* c, int n) {
  if (out == nullptr || n < 0 || !OrderUsable(c, n, "Poly_FindRootsGrid")) return kPolyBadInput;
  // Complex roots of a real polynomial come in conjugate pairs, so at most n / 2 lie in the upper
  // half plane.
  const int target = n / 2;
  int count = 0;
  for (float r = 0.1f; r < 1.0f; r = static_cast<float>(static_cast<double>(r) + 0.1)) {
    for (float t = 0.314159274f; static_cast<double>(t) < 3.141592653589793; t = t + 0.0628318563f) {
      DualComplex z;
      z.mag = r;
      z.arg = t;
      bool abandoned = false;
      for (int step = 0; step < 30; ++step) {
        z = Poly_NewtonStepZinvComplex(c, n, z);
        // Also catches the 1e30 modulus of a step that could not be taken.
        if (z.mag > 10.0f) {
          abandoned = true;
          break;
        }
      }
      // A NaN modulus slips past the test for 10 but fails this one, so it is not stored.
      if (!abandoned && z.mag < 1.0f) {
        const Rect p = RectOf(z.mag, z.arg);
        bool fresh = p.im > 0.0f;
        for (int i = 0; fresh && i < count; ++i) {
          const float dx = p.re - out[i].re;
          const float dy = p.im - out[i].im;
          // Different starts often reach the same root; points closer than 0.002 to a stored one
          // count as that root. Two true roots nearer than this would yield one entry.
          if (std::sqrt(dx * dx + dy * dy) < 0.002f) fresh = false;
        }
        if (fresh) {
          out[count].re = p.re;
          out[count].im = p.im;
          ++count;
        }
      }
      if (count >= target) return 0;
    }
  }
  return -1;
}

}  // namespace zomirel
