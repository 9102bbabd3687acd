/*
 * Finds the roots of a real polynomial by damped Newton descent on |p(z)|^2, one root or conjugate
 * pair per stage. Poly_RootsSearch normalises and reverses the caller's coefficients in place;
 * each stage then strips zero roots, rescales the variable and moves z until the best point zb is
 * accepted. When a trial point does not improve on zb, PolySearch_ShrinkStep shortens the step;
 * when the step or the derivative is too small, PolySearch_NextProbe walks circles around zb.
 * PolySearch_AcceptRoot stores the result and lowers the degree. The stages share a, m and scale,
 * which must change together.
 */
#include "modules/libAecmaec/PolyRootsSearch.h"

#include <cmath>
#include <complex>
#include <cstdio>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/PolyCompanion.h"

namespace zomirel {

namespace {

constexpr double kDamping = 1.67;
// Guards a stage against an endless chain of tiny improvements; the best
// point is accepted then, as after an exhausted circle search.
constexpr long kMaxStageIterations = 1000000;

using Cd = std::complex<double>;

int Fail() {
  std::puts("fail");
  std::fflush(stdout);
  return -1;
}

// Coefficients run from the highest power down, a[0] z^m + ... + a[m], the order the swap loop in
// Poly_RootsSearch leaves behind.
Cd Horner(const double* a, int m, Cd z) {
  Cd p(a[0], 0.0);
  for (int k = 1; k <= m; ++k) p = p * z + a[k];
  return p;
}

Cd HornerDeriv(const double* a, int m, Cd z) {
  Cd p(static_cast<double>(m) * a[0], 0.0);
  for (int k = 1; k <= m - 1; ++k) p = p * z + static_cast<double>(m - k) * a[k];
  return p;
}

}  // namespace

void PolySearch_ShrinkStep(double* u, const double* zbRe, const double* zbIm, double* zRe, double* zIm,
                           const double* dzRe, const double* dzIm, double* mag, double* limit, const int* m,
                           int* searching) {
  *u = *u / kDamping;
  *zRe = *zbRe - *u * *dzRe;
  *zIm = *zbIm - *u * *dzIm;
  // The bound keeps |z|^m below e^85, about 8e36; for m = 50 it is exp(1.7), about 5.47. The test
  // on u ends the loop if u underflows to zero.
  if (*m >= 50) {
    *limit = std::exp(85.0 / *m);
    while (std::hypot(*zRe, *zIm) >= *limit && *u > 0.0) {
      *u = *u / kDamping;
      *zRe = *zbRe - *u * *dzRe;
      *zIm = *zbIm - *u * *dzIm;
    }
  }
  *mag = std::hypot(*zRe, *zIm);
  *searching = 0;
}

void PolySearch_AcceptRoot(double* re, double* im, double* a, double* x, double* y, double* b, double* q,
                           const double* scale, int* m) {
  const int deg = *m;
  if (std::fabs(*y) <= 1e-6) {
    *y = 0.0;
    *b = -*x;
    *q = 0.0;
    // Synthetic division by z - x. j must ascend because each quotient coefficient uses the one
    // before it; the remainder is dropped. With a = {1, -2.041, 1}, x = 0.816 and scale 2.449,
    // a[1] becomes -1.225 and the last root is stored as 3.
    for (int j = 1; j <= deg - 1; ++j) a[j] = a[j] - *b * a[j - 1];
    re[deg - 1] = *scale * *x;
    im[deg - 1] = 0.0;
    *m = deg - 1;
  } else {
    *b = -2.0 * *x;
    *q = *x * *x + *y * *y;
    re[deg - 1] = *scale * *x;
    im[deg - 1] = -*scale * *y;
    if (deg >= 3) a[1] = a[1] - *b * a[0];
    // Division by z^2 + b z + q, whose roots are x + iy and x - iy. a[1] is handled apart because
    // it has no a[j - 2] term.
    for (int j = 2; j <= deg - 2; ++j) a[j] = a[j] - *b * a[j - 1] - *q * a[j - 2];
    re[deg - 2] = *scale * *x;
    im[deg - 2] = *scale * *y;
    *m = deg - 2;
  }
  if (*m == 1) {
    re[0] = -(*scale * a[1]) / a[0];
    im[0] = 0.0;
  }
}

int PolySearch_NextProbe(const double* zbRe, const double* zbIm, double* zRe, double* zIm, double* dzRe,
                         double* dzIm, double* r, double* dt, double* t, const int* m, int* searching,
                         int* started) {
  if (*started == 0) {
    *searching = 1;
    // The last step length is read before the probes below overwrite dz with their own offset from
    // zb.
    const double step = std::hypot(*dzRe, *dzIm);
    *r = step < 1.0 ? step : 1.0;
    *dt = 6.28 / (4.5 * *m);
    *t = 0.0;
  }
  *t = *t + *dt;
  // For m = 2, dt is 6.28 / 9, so nine probes fit in a turn; the tenth angle passes 6.29, and the
  // radius shrinks instead.
  if (*t > 6.29) {
    *r = *r / kDamping;
    if (*r <= 1e-7) {
      *started = 0;
      return 1;
    }
    *t = *dt;
  }
  *dzRe = *r * std::cos(*t);
  *dzIm = *r * std::sin(*t);
  *zRe = *zbRe + *dzRe;
  *zIm = *zbIm + *dzIm;
  *started = 1;
  return 0;
}

int Poly_RootsSearch(double* c, int n, double* re, double* im) {
  if (n <= 0 || c == nullptr) return Fail();
  if (re == nullptr || im == nullptr) return kPolyBadInput;
  for (int k = 0; k <= n; ++k) {
    if (!std::isfinite(c[k])) {
      Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_RootsSearch: coefficient %d is not finite",
                        k);
      return kPolyBadInput;
    }
  }
  // Adding 1 absorbs magnitudes below about 1.1e-16, so such leading coefficients count as zero
  // whatever the size of the others.
  int top = n;
  while (top > 0 && std::fabs(c[top]) + 1.0 == 1.0) --top;
  if (top == 0) return Fail();
  const double lead = c[top];
  for (int k = 0; k <= top; ++k) c[k] /= lead;
  for (int i = 0, j = top; i < j; ++i, --j) std::swap(c[i], c[j]);
  double* a = c;
  int m = top;
  double scale = 1.0;

  while (true) {
    // A vanishing constant term means a root at zero. Removing it first also keeps the logarithm
    // below finite.
    while (std::fabs(a[m]) < 1e-12) {
      re[m - 1] = 0.0;
      im[m - 1] = 0.0;
      --m;
      if (m == 1) {
        re[0] = -(scale * a[1]) / a[0];
        im[0] = 0.0;
        return 1;
      }
      if (m == 0) return 1;
    }
    // With a[0] = 1, |a[m]| is the product of the root moduli, so f is their geometric mean.
    // Substituting x = f z brings the constant term to magnitude 1; for x^2 - 5x + 6, f is 2.449
    // and a becomes {1, -2.041, 1}.
    const double f = std::exp(std::log(std::fabs(a[m])) / m);
    double fk = 1.0;
    for (int k = 1; k <= m; ++k) {
      fk *= f;
      a[k] /= fk;
    }
    scale *= f;

    double limit = std::exp(85.0 / m);
    const double u0 = (4.0 / m + 1.0) / kDamping;
    double fb = 1e37;
    // The start lies off the real axis because Newton steps on real coefficients never leave it
    // once on it.
    double z_re = 0.0001, z_im = 0.2;
    double zb_re = z_re, zb_im = z_im;
    double dz_re = 1.0, dz_im = 0.0;
    double u = u0, r = 0.0, dt = 0.0, t = 0.0, mag = 0.0;
    int searching = 0;
    int started = 0;
    bool accept = false;
    for (long iter = 0; !accept; ++iter) {
      if (iter >= kMaxStageIterations) {
        accept = true;
        break;
      }
      const Cd p = Horner(a, m, Cd(z_re, z_im));
      const double v = std::norm(p);
      bool too_small = false;
      if (v < fb) {
        zb_re = z_re;
        zb_im = z_im;
        fb = v;
        // fb holds the squared modulus, so this accepts |p| up to 1e-11.
        if (fb <= 1e-22) {
          accept = true;
          break;
        }
        const Cd dp = HornerDeriv(a, m, Cd(zb_re, zb_im));
        if (std::norm(dp) <= 1e-20) {
          started = 0;
          accept = PolySearch_NextProbe(&zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &r, &dt, &t, &m, &searching,
                                        &started) == 1;
          continue;
        }
        const Cd dz = p / dp;
        dz_re = dz.real();
        dz_im = dz.imag();
        u = u0;
        z_re = zb_re - u * dz_re;
        z_im = zb_im - u * dz_im;
        if (m >= 50) {
          while (std::hypot(z_re, z_im) >= limit && u > 0.0) {
            u /= kDamping;
            z_re = zb_re - u * dz_re;
            z_im = zb_im - u * dz_im;
          }
        }
        searching = 0;
        started = 0;
        // u restarts at u0, which is above 0.59, so only the modulus loop above can make it this
        // small here.
        too_small = u < 0.001;
      } else if (searching) {
        accept = PolySearch_NextProbe(&zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &r, &dt, &t, &m, &searching,
                                      &started) == 1;
        continue;
      } else {
        PolySearch_ShrinkStep(&u, &zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &mag, &limit, &m, &searching);
        started = 0;
        too_small = u < 0.001;
      }
      if (too_small) {
        if (fb <= 1e-18) {
          accept = true;
        } else {
          started = 0;
          accept = PolySearch_NextProbe(&zb_re, &zb_im, &z_re, &z_im, &dz_re, &dz_im, &r, &dt, &t, &m, &searching,
                                        &started) == 1;
        }
      }
    }
    double x = zb_re, y = zb_im, b = 0.0, q = 0.0;
    PolySearch_AcceptRoot(re, im, a, &x, &y, &b, &q, &scale, &m);
    if (m <= 1) return 1;
  }
}

}  // namespace zomirel
