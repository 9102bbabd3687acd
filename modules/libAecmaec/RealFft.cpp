/*
 * Computes a real FFT of length n by treating the samples as n/2 complex pairs, transforming those
 * and then splitting the result into the real spectrum; the inverse runs the same steps backwards.
 * RealFft_Init must fill the state first, because the transforms read both twiddle tables and the
 * scale from it and only compare lengths. The transforms leave the state unchanged and work in the
 * caller's buffer. The remaining functions convert, multiply or measure the packed spectrum, or
 * reorder 16-bit complex data, without any state.
 */
#include "modules/libAecmaec/RealFft.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace zomirel {
namespace {

// In-place radix-2 transform of m complex values (interleaved) whose input
// is already in bit-reversed order; kernel e^(+i) when sign > 0, else e^(-i).
// tw holds (cos, sin)(2 pi k / m) for k < m/2.
void ComplexCore(float* a, int m, const float* tw, int sign) {
  for (int span = 1; span < m; span <<= 1) {
    // One table serves every pass: a butterfly of half-width span needs the angle pi k / span,
    // which is entry k * stride. With m = 8 the strides are 4, 2 and 1.
    const int stride = m / (2 * span);
    for (int start = 0; start < m; start += 2 * span) {
      for (int k = 0; k < span; ++k) {
        const float wr = tw[2 * k * stride];
        const float wi = sign > 0 ? tw[2 * k * stride + 1] : -tw[2 * k * stride + 1];
        float* p = a + 2 * (start + k);
        float* q = p + 2 * span;
        const float tr = wr * q[0] - wi * q[1];
        const float ti = wr * q[1] + wi * q[0];
        // q is written before p is updated, since both results need the old p.
        q[0] = p[0] - tr;
        q[1] = p[1] - ti;
        p[0] += tr;
        p[1] += ti;
      }
    }
  }
}

void Permute(float* a, int m) {
  int bits = 0;
  while ((1 << bits) < m) ++bits;
  for (int i = 0; i < m; ++i) {
    int j = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) j |= 1 << (bits - 1 - b);
    // Swapping only when j > i handles each pair once; a second swap would undo the first. With m
    // = 8, index 1 (001) trades with 4 (100).
    if (j > i) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
  }
}

void Forward(const RealFftState* s, float* a) {
  const int n = s->n;
  const int m = n / 2;
  Permute(a, m);
  ComplexCore(a, m, s->w, +1);
  // Split the half-length transform of (even, odd) pairs into the real
  // spectrum: Y_k = E_k + e^(2 pi i k/n) O_k.
  const float* split = s->w + m;
  // Bins k and m - k are read together before either is overwritten, as each result needs both. At
  // k = m/2 they are the same bin and the two writes agree; that step is why the split table has
  // one entry more than m/2.
  for (int k = 1; k <= m / 2; ++k) {
    const int j = m - k;
    const float zr = a[2 * k], zi = a[2 * k + 1];
    const float yr = a[2 * j], yi = a[2 * j + 1];
    const float er = 0.5f * (zr + yr), ei = 0.5f * (zi - yi);
    const float or_ = 0.5f * (zi + yi), oi = -0.5f * (zr - yr);
    const float c = split[2 * k], sn = split[2 * k + 1];
    const float tr = c * or_ - sn * oi, ti = c * oi + sn * or_;
    a[2 * k] = er + tr;
    a[2 * k + 1] = ei + ti;
    // bin m - k: E and O conjugated, twiddle e^(2 pi i (m-k)/n) = -conj(e^(2 pi i k/n))
    a[2 * j] = er - tr;
    a[2 * j + 1] = -ei + ti;
  }
  // Bin 0 holds the sum of the even samples and the sum of the odd ones. Adding them gives R0,
  // subtracting gives R(n/2), which takes the slot of the imaginary part that is zero anyway.
  const float r0 = a[0], i0 = a[1];
  a[0] = r0 + i0;
  a[1] = r0 - i0;
}

// Unscaled inverse: Inverse(Forward(x)) = x * n/2.
void Inverse(const RealFftState* s, float* a) {
  const int n = s->n;
  const int m = n / 2;
  const float* split = s->w + m;
  const float r0 = a[0], rm = a[1];
  a[0] = 0.5f * (r0 + rm);
  a[1] = 0.5f * (r0 - rm);
  for (int k = 1; k <= m / 2; ++k) {
    const int j = m - k;
    const float ar = a[2 * k], ai = a[2 * k + 1];
    const float br = a[2 * j], bi = a[2 * j + 1];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const float dr = 0.5f * (ar - br), di = 0.5f * (ai + bi);
    const float c = split[2 * k], sn = split[2 * k + 1];
    // Multiplying by the conjugate twiddle removes the rotation that Forward applied to the odd
    // half.
    const float or_ = c * dr + sn * di, oi = c * di - sn * dr;
    // Z_k = E_k + i O_k, Z_(m-k) = conj(E_k) + i conj(O_k) * (-1)
    a[2 * k] = er - oi;
    a[2 * k + 1] = ei + or_;
    a[2 * j] = er + oi;
    a[2 * j + 1] = -ei + or_;
  }
  Permute(a, m);
  ComplexCore(a, m, s->w, -1);
}

constexpr int kMaxBitReverseEntries = 240;

// Lists index pairs m < r, leaving out indices that are their own reversal. Seven bits have 16 of
// those, so (128 - 16) / 2 = 56 pairs fill 112 entries and the rest stay zero.
template <int Stages>
constexpr std::array<int16_t, kMaxBitReverseEntries> BitReversePairs() {
  std::array<int16_t, kMaxBitReverseEntries> t{};
  int count = 0;
  for (int m = 0; m < (1 << Stages); ++m) {
    int r = 0;
    for (int b = 0; b < Stages; ++b)
      if (m & (1 << b)) r |= 1 << (Stages - 1 - b);
    if (m < r) {
      t[count++] = static_cast<int16_t>(m);
      t[count++] = static_cast<int16_t>(r);
    }
  }
  return t;
}

constexpr auto kBitReverse7 = BitReversePairs<7>();  // 112 entries
constexpr auto kBitReverse8 = BitReversePairs<8>();  // 240 entries

void SwapComplex(int16_t* data, int a, int b) {
  int32_t x;
  int32_t y;
  // Moves real and imaginary part as one 32-bit unit; memcpy avoids any alignment or aliasing
  // demand on data.
  std::memcpy(&x, data + 2 * a, 4);
  std::memcpy(&y, data + 2 * b, 4);
  std::memcpy(data + 2 * a, &y, 4);
  std::memcpy(data + 2 * b, &x, 4);
}

}  // namespace

int32_t RealFft_Init(RealFftState* s, int32_t n) {
  s->n = n;
  s->scale = 1.0f / static_cast<float>(n >> 1);
  const int m = n / 2;
  s->ip[0] = m / 2;
  s->ip[1] = m / 2 + 1;
  // The core table takes m floats and the split table starts right behind it, at w + m. For n =
  // 256 that is 64 pairs in w[0..127] and 65 pairs in w[128..257].
  for (int k = 0; k < m / 2; ++k) {
    const double angle = 2.0 * M_PI * k / m;
    s->w[2 * k] = static_cast<float>(std::cos(angle));
    s->w[2 * k + 1] = static_cast<float>(std::sin(angle));
  }
  for (int k = 0; k <= m / 2; ++k) {
    const double angle = 2.0 * M_PI * k / n;
    s->w[m + 2 * k] = static_cast<float>(std::cos(angle));
    s->w[m + 2 * k + 1] = static_cast<float>(std::sin(angle));
  }
  return 0;
}

int16_t RealFft_Forward(const RealFftState* s, float* buffer, int16_t n) {
  if (n != s->n) return -1;
  Forward(s, buffer);
  return 0;
}

int16_t RealFft_ForwardCopy(const RealFftState* s, const float* input, float* output, int16_t n) {
  if (n != s->n) return -1;
  // The two buffers must not overlap, because memcpy does not allow it.
  std::memcpy(output, input, sizeof(float) * n);
  Forward(s, output);
  return 0;
}

int16_t RealFft_Inverse(const RealFftState* s, float* buffer, int16_t n) {
  if (n != s->n) return -1;
  for (int i = 0; i < n; ++i) buffer[i] *= s->scale;
  Inverse(s, buffer);
  return 0;
}

int16_t RealFft_InverseCopy(const RealFftState* s, const float* input, float* output, int16_t n) {
  if (n != s->n) return -1;
  for (int i = 0; i < n; ++i) output[i] = input[i] * s->scale;
  Inverse(s, output);
  return 0;
}

// The output must not be the packed buffer: out[bins - 1] would land on a[n/2], which the loop
// still has to read.
void Dsp_PowerSpectrum(const float* a, int32_t, float* out, int32_t bins) {
  out[0] = a[0] * a[0];
  out[bins - 1] = a[1] * a[1];
  for (int k = 1; k <= bins - 2; ++k) out[k] = a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
}

void Dsp_MultiplyPackedSpectrum(float* out, const float* a, const float* b, int32_t n) {
  out[0] = a[0] * b[0];
  out[1] = a[1] * b[1];
  for (int k = 2; k < n; k += 2) {
    // Both parts are computed before storing, so out may be the same buffer as a or b. Slots 0 and
    // 1 above are two separate real bins and take no cross terms.
    const float re = a[k] * b[k] - a[k + 1] * b[k + 1];
    const float im = a[k] * b[k + 1] + a[k + 1] * b[k];
    out[k] = re;
    out[k + 1] = im;
  }
}

void Dsp_UnpackSpectrum(float* re, float* im, const float* a, int32_t n) {
  const int h = n / 2;
  re[0] = a[0];
  im[0] = 0.0f;
  re[h] = a[1];
  im[h] = 0.0f;
  for (int k = 1; k < h; ++k) {
    re[k] = a[2 * k];
    im[k] = a[2 * k + 1];
  }
}

void Dsp_PackSpectrum(float* a, const float* re, const float* im, int32_t n) {
  const int h = n / 2;
  a[0] = re[0];
  a[1] = re[h];
  for (int k = 1; k < h; ++k) {
    a[2 * k] = re[k];
    a[2 * k + 1] = im[k];
  }
}

void Dsp_UnpackSpectrumFull(float* re, float* im, const float* a, int32_t n) {
  Dsp_UnpackSpectrum(re, im, a, n);
  const int h = n / 2;
  for (int k = 1; k < h; ++k) im[k] = -im[k];
  // Needs the lower half already negated: for n = 8, im[5] becomes -im[3], the conjugate in the
  // new sign. Both arrays must hold n entries.
  for (int k = h + 1; k < n; ++k) {
    re[k] = re[n - k];
    im[k] = -im[n - k];
  }
}

void Dsp_ComplexBitReverse(int16_t* data, int32_t stages) {
  if (stages == 7 || stages == 8) {
    const int16_t* table = stages == 7 ? kBitReverse7.data() : kBitReverse8.data();
    const int entries = stages == 7 ? 112 : 240;
    for (int i = 0; i < entries; i += 2) SwapComplex(data, table[i], table[i + 1]);
    return;
  }
  const int n = 1 << stages;
  int mr = 0;
  // Counts m upwards while mr counts in reversed bits: l finds the highest clear bit of mr, the
  // bits above it are cleared and l is set. For three stages mr runs 4, 2, 6, 1, 5, 3, 7.
  for (int m = 1; m <= n - 1; ++m) {
    int l = n;
    do {
      l >>= 1;
    } while (l > n - 1 - mr);
    mr = (mr & (l - 1)) + l;
    if (mr > m) SwapComplex(data, m, mr);
  }
}

}  // namespace zomirel
