/*
 * Computes discrete Fourier transforms in several ways, so that one can be checked against
 * another. The complex ones work on interleaved floats, by direct summation in double, or in place
 * in double. The real one has a forward and an inverse template, each fed by one of two twiddle
 * sources: values computed on the spot or tables prepared beforehand. The radix-2 forward passes
 * reorder by reversed index bits and then combine blocks of doubling size; the real inverse runs
 * these steps backwards. The spectrum helpers share the packed layout, with real parts at k and
 * imaginary parts at n - k.
 */
#include "modules/libAecmaec/DspReferenceFft.h"

#include <cmath>
#include <utility>
#include <vector>

namespace zomirel {
namespace {

// Rounds up when n is not a power of two (6 gives 3), and the bit reversals would then index past
// the array, so their callers must pass powers of two.
int Log2(int32_t n) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  return bits;
}

template <typename T>
void BitReversePairs(T* re, T* im, int32_t n) {
  const int bits = Log2(n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t j = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) j |= 1 << (bits - 1 - b);
    // Swapping only when j > i handles each pair once; a second swap would undo the first.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
}

// Radix-2 core over interleaved floats; twiddles (cos, sin)(2 pi k / m0) for
// k < m0/2, m0 a multiple of m.
void InterleavedCore(float* a, int32_t m, const float* tw, int32_t m0, int sign) {
  const int bits = Log2(m);
  for (int32_t i = 0; i < m; ++i) {
    int32_t j = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) j |= 1 << (bits - 1 - b);
    if (j > i) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
  }
  for (int32_t span = 1; span < m; span <<= 1) {
    // The table steps by 2 pi / m0 while this stage needs steps of 2 pi / (2 span). With m0 = 64
    // and span = 2 the stride is 16, so k = 1 reads angle pi / 2.
    const int32_t stride = m0 / (2 * span);
    for (int32_t start = 0; start < m; start += 2 * span) {
      for (int32_t k = 0; k < span; ++k) {
        const float wr = tw[2 * k * stride];
        // The table holds e^(+i); negating the sine gives the conjugate for the other direction.
        const float wi = sign >= 0 ? tw[2 * k * stride + 1] : -tw[2 * k * stride + 1];
        float* p = a + 2 * (start + k);
        float* q = p + 2 * span;
        const float tr = wr * q[0] - wi * q[1];
        const float ti = wr * q[1] + wi * q[0];
        // The lower output must be written first, because it needs p before the sum replaces it.
        q[0] = p[0] - tr;
        q[1] = p[1] - ti;
        p[0] += tr;
        p[1] += ti;
      }
    }
  }
}

}  // namespace

void Dsp_ComplexDft(int32_t n, int32_t isgn, float* a, int32_t* ip, float* w) {
  const int32_t m = n / 2;
  if (m < 1) return;
  // The table only grows: a shorter transform reads the longer table with a wider stride. ip and w
  // therefore belong together and must be kept unchanged between calls.
  if (m > ip[0]) {
    ip[0] = m;
    for (int32_t k = 0; k < m / 2; ++k) {
      const double angle = 2.0 * M_PI * k / m;
      w[2 * k] = static_cast<float>(std::cos(angle));
      w[2 * k + 1] = static_cast<float>(std::sin(angle));
    }
  }
  InterleavedCore(a, m, w, ip[0], isgn);
}

// Sums n terms for each of n bins, so any n of at least 1 works, not just powers of two. The
// outputs must not overlap the inputs, since every bin reads the whole input again.
void Dsp_NaiveDft(int32_t n, int32_t sign, const double* in_re, const double* in_im, double* out_re,
                  double* out_im) {
  const double scale = sign == -1 ? 1.0 / n : 1.0;
  for (int32_t k = 0; k < n; ++k) {
    const double step = k * 2.0 * M_PI / n;
    double re = 0;
    double im = 0;
    for (int32_t j = 0; j < n; ++j) {
      const double angle = j * step;
      const double c = std::cos(angle);
      const double s = -sign * std::sin(angle);
      re += in_re[j] * c - in_im[j] * s;
      im += in_re[j] * s + in_im[j] * c;
    }
    out_re[k] = re * scale;
    out_im[k] = im * scale;
  }
}

void Dsp_ComplexFftDouble(double* re, double* im, int32_t n, int32_t sign) {
  BitReversePairs(re, im, n);
  for (int32_t h = 1; h < n; h <<= 1) {
    // The twiddle is advanced by repeated complex multiplication with this step, so each stage
    // needs one cosine and one sine. Keeping k in the outer loop lets all blocks share the current
    // value.
    const double step_re = std::cos(M_PI / h);
    const double step_im = -sign * std::sin(M_PI / h);
    double wr = 1.0;
    double wi = 0.0;
    for (int32_t k = 0; k < h; ++k) {
      for (int32_t start = 0; start < n; start += 2 * h) {
        const int32_t p = start + k;
        const int32_t q = p + h;
        const double tr = wr * re[q] - wi * im[q];
        const double ti = wr * im[q] + wi * re[q];
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] += tr;
        im[p] += ti;
      }
      // wi still needs the old wr, so the new real part waits in a temporary.
      const double next = wr * step_re - wi * step_im;
      wi = wr * step_im + wi * step_re;
      wr = next;
    }
  }
  if (sign == -1) {
    for (int32_t i = 0; i < n; ++i) {
      re[i] /= n;
      im[i] /= n;
    }
  }
}

// Radix-2 decimation in time on the real sequence: after the bit-reversal,
// each stage combines pairs of real spectra of length s into one of length
// 2s, storing only the non-redundant half in the split layout.
namespace {

// Cosine and sine of -2 pi k / size, computed on the spot.
struct ComputedTwiddle {
  void operator()(int /*stage*/, int32_t k, int32_t size, float* c, float* s) const {
    const double angle = -2.0 * M_PI * k / size;
    *c = static_cast<float>(std::cos(angle));
    *s = static_cast<float>(std::sin(angle));
  }
};

// The same values, read from a state's per-stage tables.
struct TableTwiddle {
  // Borrowed, not owned; the state must outlive the transform.
  const SorensenTables* tables;
  void operator()(int stage, int32_t k, int32_t /*size*/, float* c, float* s) const {
    *c = tables->cosine[stage][k];
    *s = tables->sine[stage][k];
  }
};

void BitReverseFloats(float* x, int32_t n) {
  const int bits = Log2(n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t j = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) j |= 1 << (bits - 1 - b);
    if (j > i) std::swap(x[i], x[j]);
  }
}

// Stage s (0-based) combines blocks of size 2^(s+2); its twiddles are
// k = 1 .. size/4 - 1.
template <typename Twiddle>
void SorensenForward(float* x, int32_t n, const Twiddle& twiddle) {
  BitReverseFloats(x, n);
  // Blocks of two need no twiddle: the sum is bin 0 and the difference is bin 1.
  for (int32_t i = 0; i < n; i += 2) {
    const float t = x[i];
    x[i] = t + x[i + 1];
    x[i + 1] = t - x[i + 1];
  }
  int stage = 0;
  for (int32_t size = 4; size <= n; size <<= 1, ++stage) {
    const int32_t half = size / 2;
    const int32_t quarter = size / 4;
    for (int32_t base = 0; base < n; base += size) {
      float* a = x + base;         // spectrum of the even samples, length half
      float* b = x + base + half;  // spectrum of the odd samples, length half
      // Bins 0 of both halves are real, so bins 0 and half of the result are just their sum and
      // difference.
      const float a0 = a[0];
      a[0] = a0 + b[0];
      b[0] = a0 - b[0];
      // bin size/4 of the odd half is multiplied by e^(-i pi/2) = -i
      b[quarter] = -b[quarter];
      // The four values read here share their slots with the four results, hence the copies before
      // the writes. For size 8 and k = 1, X_1 goes to slots 1 and 7 and X_3 to slots 3 and 5. For
      // size 4 the loop is empty.
      for (int32_t k = 1; k < quarter; ++k) {
        float c, s;
        twiddle(stage, k, size, &c, &s);
        const float ar = a[k], ai = a[half - k];
        const float br = b[k], bi = b[half - k];
        const float tr = c * br - s * bi;
        const float ti = c * bi + s * br;
        // X_k = A_k + W B_k; X_(half-k) = conj(A_k) - conj(W B_k)
        a[k] = ar + tr;
        b[half - k] = ai + ti;                   // Im X_k at size - k
        a[half - k] = ar - tr;                   // Re X_(half-k)
        b[k] = -(ai - ti);                       // Im X_(half-k) at size - (half-k) = half + k
      }
    }
  }
}

template <typename Twiddle>
void SorensenInverse(float* x, int32_t n, const Twiddle& twiddle) {
  // Index of the twiddle table for the largest block. For n = 2 it is -1, but the loop below is
  // then skipped.
  int stage = Log2(n) - 2;
  for (int32_t size = n; size >= 4; size >>= 1, --stage) {
    const int32_t half = size / 2;
    const int32_t quarter = size / 4;
    for (int32_t base = 0; base < n; base += size) {
      float* a = x + base;
      float* b = x + base + half;
      const float x0 = a[0];
      const float xh = b[0];
      // Each of the log2(n) stages halves its values, which together makes up the division by n.
      a[0] = 0.5f * (x0 + xh);
      b[0] = 0.5f * (x0 - xh);
      b[quarter] = -b[quarter];
      for (int32_t k = 1; k < quarter; ++k) {
        float c, s;
        twiddle(stage, k, size, &c, &s);
        const float xr = a[k], xi = b[half - k];               // X_k
        const float yr = a[half - k], yi = b[k];               // X_(half-k)
        // A_k = (X_k + conj(X_(half-k))) / 2, W B_k = (X_k - conj(X_(half-k))) / 2
        const float ar = 0.5f * (xr + yr), ai = 0.5f * (xi - yi);
        const float tr = 0.5f * (xr - yr), ti = 0.5f * (xi + yi);
        // Multiplying by the conjugate of W removes it, since W has magnitude 1.
        const float br = c * tr + s * ti, bi = c * ti - s * tr;
        a[k] = ar;
        a[half - k] = ai;
        b[k] = br;
        b[half - k] = bi;
      }
    }
  }
  for (int32_t i = 0; i < n; i += 2) {
    const float t = x[i];
    x[i] = 0.5f * (t + x[i + 1]);
    x[i + 1] = 0.5f * (t - x[i + 1]);
  }
  // Bit reversal is its own inverse, so the same routine restores the time order.
  BitReverseFloats(x, n);
}

// n & (n - 1) clears the lowest set bit, which leaves zero for a power of two; the n >= 2 test
// keeps out 0 and negative values.
bool SorensenLengthOk(int32_t n) {
  return n >= 2 && n <= (1 << 19) && (n & (n - 1)) == 0;
}

int32_t SorensenTablesInit(SorensenTables* tables, int32_t n) {
  if (tables == nullptr) return -1;
  // The state is cleared before the length is checked, so a refused length leaves log2n at 0 and
  // the table transforms reject it.
  tables->log2n = 0;
  tables->cosine.clear();
  tables->sine.clear();
  if (!SorensenLengthOk(n)) return -1;
  tables->log2n = Log2(n);
  const ComputedTwiddle computed;
  for (int32_t size = 4; size <= n; size <<= 1) {
    // Slot 0 keeps cosine 1 and sine 0 and is not read by the transforms, whose loops start at k =
    // 1. Size 4 still gets its one-entry table so that the index equals the stage number: n = 8
    // gives tables 0 and 1.
    std::vector<float> c(static_cast<size_t>(size / 4), 1.0f), s(static_cast<size_t>(size / 4), 0.0f);
    // Using the same functor as the computed form is what makes both forms agree bit for bit.
    for (int32_t k = 1; k < size / 4; ++k) computed(0, k, size, &c[k], &s[k]);
    tables->cosine.push_back(std::move(c));
    tables->sine.push_back(std::move(s));
  }
  return 0;
}

}  // namespace

void Dsp_SorensenRealFft(float* x, int32_t n) {
  if (n < 2) return;
  SorensenForward(x, n, ComputedTwiddle{});
}

void Dsp_SorensenRealIfft(float* x, int32_t n) {
  if (n < 2) return;
  SorensenInverse(x, n, ComputedTwiddle{});
}

int32_t SorensenTables_InitForward(SorensenTables* tables, int32_t n) { return SorensenTablesInit(tables, n); }

// The same tables serve both directions, because the inverse conjugates the twiddle in its own
// arithmetic.
int32_t SorensenTables_InitInverse(SorensenTables* tables, int32_t n) { return SorensenTablesInit(tables, n); }

int32_t Dsp_SorensenRealFftTable(float* x, const SorensenTables* tables) {
  if (x == nullptr || tables == nullptr || tables->log2n < 1) return -1;
  // The length comes from the state, so x must hold at least 2^log2n floats.
  SorensenForward(x, int32_t{1} << tables->log2n, TableTwiddle{tables});
  return 0;
}

int32_t Dsp_SorensenRealIfftTable(float* x, const SorensenTables* tables) {
  if (x == nullptr || tables == nullptr || tables->log2n < 1) return -1;
  SorensenInverse(x, int32_t{1} << tables->log2n, TableTwiddle{tables});
  return 0;
}

void Dsp_HilbertTransform(float* x, int32_t n) {
  Dsp_SorensenRealFft(x, n);
  for (int32_t k = 1; k < n / 2; ++k) {
    // -i (re + i im) = im - i re, so the two slots trade places and the old real part changes
    // sign. This turns a cosine into a sine.
    const float re = x[k];
    x[k] = x[n - k];
    x[n - k] = -re;
  }
  x[0] = 0.0f;
  x[n / 2] = 0.0f;
  Dsp_SorensenRealIfft(x, n);
}

// Fills n / 2 + 1 entries of re and im; bins 0 and n / 2 of a real signal have no imaginary part
// and no slot for one.
void Dsp_UnpackSorensenSpectrum(float* re, float* im, const float* x, int32_t n) {
  re[0] = x[0];
  im[0] = 0.0f;
  re[n / 2] = x[n / 2];
  im[n / 2] = 0.0f;
  for (int32_t k = 1; k < n / 2; ++k) {
    re[k] = x[k];
    im[k] = x[n - k];
  }
}

void Dsp_UnpackSorensenSpectrumFull(float* re, float* im, const float* x, int32_t n) {
  Dsp_UnpackSorensenSpectrum(re, im, x, n);
  // The upper bins are conjugates of the lower ones, X_(n-k) = conj(X_k), so the half unpacked
  // above must be in place first.
  for (int32_t k = n / 2 + 1; k < n; ++k) {
    re[k] = re[n - k];
    im[k] = -im[n - k];
  }
}

// im[0] and im[n / 2] are ignored, as the layout has no room for them.
void Dsp_PackSorensenSpectrum(float* x, const float* re, const float* im, int32_t n) {
  x[0] = re[0];
  x[n / 2] = re[n / 2];
  for (int32_t k = 1; k < n / 2; ++k) {
    x[k] = re[k];
    x[n - k] = im[k];
  }
}

void Dsp_MultiplySorensenSpectrum(float* out, const float* a, const float* b, int32_t n) {
  out[0] = a[0] * b[0];
  out[n / 2] = a[n / 2] * b[n / 2];
  for (int32_t k = 1; k < n / 2; ++k) {
    // Both parts are formed before either is stored, so out may be a or b itself. Nothing is
    // scaled here; the inverse transform supplies the 1 / n.
    const float re = a[k] * b[k] - a[n - k] * b[n - k];
    const float im = a[n - k] * b[k] + a[k] * b[n - k];
    out[k] = re;
    out[n - k] = im;
  }
}

}  // namespace zomirel
