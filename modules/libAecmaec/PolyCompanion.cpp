/*
 * Finds the roots of a real polynomial from a matrix whose eigenvalues are those roots, inverts
 * them, and multiplies root factors back into coefficients. Poly_RootsCompanion builds the matrix,
 * Poly_HessenbergEigen reduces it in place, and the two reciprocal wrappers turn wr[i], wi[i] into
 * DualComplex records. In the other direction Poly_FromRoots sorts records into pairs and reals,
 * then grows the product in out one factor at a time. Solving runs in double, while reciprocals
 * and products are stored as float.
 */
#include "modules/libAecmaec/PolyCompanion.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {

namespace {

// The range test comes first, so c[0..n] is read only once n is known to fit. c[n] is a divisor in
// Poly_RootsCompanion and must not be zero, but a constant passes even when zero.
bool CoefficientsUsable(const double* c, int n, int max_degree, const char* who) {
  if (c == nullptr || n < 0 || n > max_degree) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: degree %d refused", who, n);
    return false;
  }
  for (int k = 0; k <= n; ++k) {
    if (!std::isfinite(c[k])) {
      Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: coefficient %d is not finite", who, k);
      return false;
    }
  }
  if (n > 0 && c[n] == 0.0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: leading coefficient is zero", who);
    return false;
  }
  return true;
}

// Single-precision product of cur[0..cur_len-1] and f[0..f_len-1] into out.
void Convolve(const float* cur, int cur_len, const float* f, int f_len, float* out) {
  const int out_len = cur_len + f_len - 1;
  for (int j = 0; j < out_len; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < cur_len; ++i) {
      const int t = j - i;
      if (t >= 0 && t < f_len) sum += cur[i] * f[t];
    }
    out[j] = sum;
  }
}

}  // namespace

// Works upward from the last unsolved row nn: each pass either splits off one eigenvalue or a
// pair, or runs one sweep on rows l..nn. its restarts at every split, so maxIter bounds each
// eigenvalue or pair, not the whole solve.
int Poly_HessenbergEigen(double* a, int n, double* wr, double* wi, int maxIter, double eps) {
  if (n < 0 || (n > 0 && (a == nullptr || wr == nullptr || wi == nullptr))) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_HessenbergEigen: bad arguments (n %d)", n);
    return kPolyBadInput;
  }
  auto at = [a, n](int i, int j) -> double& { return a[i * n + j]; };
  int nn = n - 1;
  int its = 0;
  while (nn >= 0) {
    int l = 0;
    // l stays 0 when no entry is negligible. Between two zero diagonal entries the bound is 0, so
    // only an exact zero splits there.
    for (int m = nn; m >= 1; --m) {
      if (std::fabs(at(m, m - 1)) <= eps * (std::fabs(at(m, m)) + std::fabs(at(m - 1, m - 1)))) {
        l = m;
        break;
      }
    }
    if (l == nn) {
      wr[nn] = at(nn, nn);
      wi[nn] = 0.0;
      --nn;
      its = 0;
      continue;
    }
    if (l == nn - 1) {
      const double t = at(nn, nn) + at(nn - 1, nn - 1);
      const double d = at(nn, nn) * at(nn - 1, nn - 1) - at(nn - 1, nn) * at(nn, nn - 1);
      const double disc = t * t - 4.0 * d;
      const double sq = std::sqrt(std::fabs(disc));
      // The larger root takes the sign of t, so the sum cannot cancel, and the other follows from
      // the product d. For t = 3, d = 2: disc = 1, r1 = (3 + 1) / 2 = 2, the other is 2 / 2 = 1.
      if (disc > 0.0) {
        const double r1 = (t + (t > 0.0 ? sq : -sq)) / 2.0;
        wr[nn] = r1;
        wr[nn - 1] = d / r1;
        wi[nn] = 0.0;
        wi[nn - 1] = 0.0;
      } else {
        wr[nn] = t / 2.0;
        wr[nn - 1] = t / 2.0;
        wi[nn] = sq / 2.0;
        wi[nn - 1] = -sq / 2.0;
      }
      nn -= 2;
      its = 0;
      continue;
    }
    if (its >= maxIter) {
      Aecmaec_Log_PrintStdout("fail\n");
      std::fflush(stdout);
      return -1;
    }
    // A sweep leaves stale values below the subdiagonal. They must be cleared because the next
    // sweep forms its bulge by subtracting into these cells.
    for (int i = l + 2; i <= nn; ++i) at(i, i - 2) = 0.0;
    for (int i = l + 3; i <= nn; ++i) at(i, i - 3) = 0.0;
    ++its;

    const double x = at(nn, nn);
    const double y = at(nn - 1, nn - 1);
    const double w = at(nn, nn - 1) * at(nn - 1, nn);
    // First column of H^2 - (x + y) H + (x y - w) I, zero below its third entry. Using the trace
    // and determinant of the trailing 2 x 2 block applies both shifts at once, in real arithmetic
    // even when they are complex.
    double p = at(l, l) * (at(l, l) - (x + y)) + (x * y - w) + at(l, l + 1) * at(l + 1, l);
    double q = at(l + 1, l) * (at(l, l) + at(l + 1, l + 1) - (x + y));
    double r = at(l + 1, l) * at(l + 2, l + 1);
    for (int k = l; k <= nn - 1; ++k) {
      const bool last = (k == nn - 1);
      if (k > l) {
        p = at(k, k - 1);
        q = at(k + 1, k - 1);
        r = last ? 0.0 : at(k + 2, k - 1);
      }
      // With nothing to eliminate, going on would divide by zero in beta.
      if (std::fabs(p) + std::fabs(q) + std::fabs(r) == 0.0) continue;
      const double norm = std::sqrt(p * p + q * q + r * r);
      // Sharing the sign of p keeps p + s from cancelling. The reflection sends (p, q, r) to (-s,
      // 0, 0): for (3, 4, 0), s = 5, v = (8, 4, 0) and beta = 1/40, giving (-5, 0, 0).
      const double s = p < 0.0 ? -norm : norm;
      if (k > l) at(k, k - 1) = -s;
      const double v0 = p + s;
      const double v1 = q;
      const double v2 = r;
      const double beta = 1.0 / (s * (s + p));
      for (int j = k; j <= nn; ++j) {
        double t = v0 * at(k, j) + v1 * at(k + 1, j);
        if (!last) t += v2 * at(k + 2, j);
        t *= beta;
        at(k, j) -= t * v0;
        at(k + 1, j) -= t * v1;
        if (!last) at(k + 2, j) -= t * v2;
      }
      // Applying the reflection from the right as well preserves the eigenvalues. Rows past k + 3
      // are still zero in these columns.
      const int row_end = k + 3 < nn ? k + 3 : nn;
      for (int i = l; i <= row_end; ++i) {
        double t = at(i, k) * v0 + at(i, k + 1) * v1;
        if (!last) t += at(i, k + 2) * v2;
        t *= beta;
        at(i, k) -= t * v0;
        at(i, k + 1) -= t * v1;
        if (!last) at(i, k + 2) -= t * v2;
      }
    }
  }
  return 1;
}

// The degree cap of 16384 keeps the solver's index i * n + j below 2^28. For c = {2, -3, 1} the
// rows are {3, -2} and {1, 0}, with trace 3 and determinant 2, hence roots 2 and 1.
int Poly_RootsCompanion(const double* c, int n, double* wr, double* wi, int maxIter, double eps) {
  if (!CoefficientsUsable(c, n, 1 << 14, "Poly_RootsCompanion")) return kPolyBadInput;
  if (n == 0) return 1;
  std::vector<double> a(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  for (int j = 0; j < n; ++j) a[j] = -c[n - 1 - j] / c[n];
  for (int i = 1; i < n; ++i) a[static_cast<size_t>(i) * n + (i - 1)] = 1.0;
  return Poly_HessenbergEigen(a.data(), n, wr, wi, maxIter, eps);
}

int Poly_ReciprocalRoots(const double* c, int n, DualComplex* out, int maxIter, double eps) {
  if (!CoefficientsUsable(c, n, kPolyMaxReciprocalDegree, "Poly_ReciprocalRoots") || (n > 0 && out == nullptr)) {
    return kPolyBadInput;
  }
  double wr[kPolyMaxReciprocalDegree];
  double wi[kPolyMaxReciprocalDegree];
  const int solved = Poly_RootsCompanion(c, n, wr, wi, maxIter, eps);
  if (solved < 1) return solved;
  if (n == 0) return 2;
  double m[kPolyMaxReciprocalDegree];
  // All moduli are tested before the first write, so -2 leaves out untouched.
  for (int i = 0; i < n; ++i) {
    m[i] = wr[i] * wr[i] + wi[i] * wi[i];
    if (m[i] == 0.0) return -2;
  }
  int result = 2;
  for (int i = 0; i < n; ++i) {
    const double inv = 1.0 / m[i];
    out[i].re = static_cast<float>(wr[i] * inv);
    out[i].im = -static_cast<float>(wi[i] * inv);
    // A root inside the unit circle has its reciprocal outside; one such root is enough for 1.
    if (m[i] < 1.0) result = 1;
  }
  return result;
}

// Passes on the solver's code, so 1 means success here and says nothing about the unit circle.
int Poly_ReciprocalRootsDual(const double* c, int n, DualComplex* out, int maxIter, double eps) {
  if (!CoefficientsUsable(c, n, kPolyMaxReciprocalDegree, "Poly_ReciprocalRootsDual") ||
      (n > 0 && out == nullptr)) {
    return kPolyBadInput;
  }
  double wr[kPolyMaxReciprocalDegree];
  double wi[kPolyMaxReciprocalDegree];
  const int solved = Poly_RootsCompanion(c, n, wr, wi, maxIter, eps);
  if (solved < 1 || n == 0) return solved;
  for (int i = 0; i < n; ++i) {
    const double d = wr[i] * wr[i] + wi[i] * wi[i];
    out[i].re = static_cast<float>(wr[i] / d);
    out[i].im = static_cast<float>(-wi[i] / d);
    out[i] = Cx_ToPolar(out[i]);
  }
  return solved;
}

void Poly_QuadFromRoot(float* out, DualComplex root) {
  out[0] = 1.0f;
  out[1] = -2.0f * root.re;
  out[2] = root.re * root.re + root.im * root.im;
}

void Poly_LinearFromRoot(float* out, float x) {
  out[0] = 1.0f;
  out[1] = -x;
}

// Each record stands for itself and its conjugate. Before pass i, out holds 2 * i + 1
// coefficients.
int Poly_FromConjugateRoots(float* out, int n, const DualComplex* roots) {
  if (out == nullptr || n < 0 || (n % 2) != 0 || (n > 0 && roots == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_FromConjugateRoots: order %d refused", n);
    return kPolyBadInput;
  }
  if (n == 0) {
    out[0] = 1.0f;
    return 1;
  }
  Poly_QuadFromRoot(out, roots[0]);
  std::vector<float> cur;
  float quad[3];
  for (int i = 1; i < n / 2; ++i) {
    cur.assign(out, out + 2 * i + 1);
    Poly_QuadFromRoot(quad, roots[i]);
    Convolve(cur.data(), 2 * i + 1, quad, 3, out);
  }
  return 1;
}

int Poly_FromRoots(float* out, int n, const DualComplex* roots) {
  if (out == nullptr || n < 0 || (n > 0 && roots == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_FromRoots: bad arguments (n %d)", n);
    return 0;
  }
  DualComplex pairs[kPolyMaxRootRecords];
  float reals[kPolyMaxRootRecords];
  int pair_count = 0;
  int real_count = 0;
  for (int i = 0; i < n; ++i) {
    const DualComplex& z = roots[i];
    if (z.im > 0.0f) {
      if (pair_count == kPolyMaxRootRecords) {
        Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_FromRoots: more than %d pairs",
                          kPolyMaxRootRecords);
        return 0;
      }
      pairs[pair_count++] = z;
    } else if (z.im < 0.0f) {
      // The record with positive im already supplies this conjugate.
      continue;
    } else {
      if (real_count == kPolyMaxRootRecords) {
        Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Poly_FromRoots: more than %d real roots",
                          kPolyMaxRootRecords);
        return 0;
      }
      reals[real_count++] = z.re;
    }
  }
  // Catches a missing partner: a lone record with positive im counts as 2 against n = 1. out is
  // still unwritten here.
  if (real_count + 2 * pair_count != n) return 0;
  // With no pairs this stores just the leading 1, which the linear factors then extend.
  Poly_FromConjugateRoots(out, 2 * pair_count, pairs);
  std::vector<float> cur;
  float lin[2];
  for (int i = 0; i < real_count; ++i) {
    const int len = 2 * pair_count + i + 1;
    cur.assign(out, out + len);
    Poly_LinearFromRoot(lin, reals[i]);
    Convolve(cur.data(), len, lin, 2, out);
  }
  return 1;
}

}  // namespace zomirel
