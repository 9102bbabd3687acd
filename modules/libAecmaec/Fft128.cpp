#include "modules/libAecmaec/Fft128.h"

#include <cmath>
#include <utility>

namespace zomirel {

// The real transform runs a 64-point complex FFT (kernel e^+i) over the
// sample pairs and splits its result into the real spectrum. The complex
// core is three radix-4 stages of spans 1, 4 and 16 complex values, each two
// radix-2 decimation-in-time passes fused.

const float kFft128Twiddles[64] = {
    1.000000000e+00f,  0.000000000e+00f, 9.951847267e-01f,  9.801714033e-02f,
    9.807852804e-01f,  1.950903220e-01f, 9.569403357e-01f,  2.902846773e-01f,
    9.238795325e-01f,  3.826834324e-01f, 8.819212643e-01f,  4.713967368e-01f,
    8.314696123e-01f,  5.555702330e-01f, 7.730104534e-01f,  6.343932842e-01f,
    7.071067812e-01f,  7.071067812e-01f, 6.343932842e-01f,  7.730104534e-01f,
    5.555702330e-01f,  8.314696123e-01f, 4.713967368e-01f,  8.819212643e-01f,
    3.826834324e-01f,  9.238795325e-01f, 2.902846773e-01f,  9.569403357e-01f,
    1.950903220e-01f,  9.807852804e-01f, 9.801714033e-02f,  9.951847267e-01f,
    0.000000000e+00f,  1.000000000e+00f, -9.801714033e-02f, 9.951847267e-01f,
    -1.950903220e-01f, 9.807852804e-01f, -2.902846773e-01f, 9.569403357e-01f,
    -3.826834324e-01f, 9.238795325e-01f, -4.713967368e-01f, 8.819212643e-01f,
    -5.555702330e-01f, 8.314696123e-01f, -6.343932842e-01f, 7.730104534e-01f,
    -7.071067812e-01f, 7.071067812e-01f, -7.730104534e-01f, 6.343932842e-01f,
    -8.314696123e-01f, 5.555702330e-01f, -8.819212643e-01f, 4.713967368e-01f,
    -9.238795325e-01f, 3.826834324e-01f, -9.569403357e-01f, 2.902846773e-01f,
    -9.807852804e-01f, 1.950903220e-01f, -9.951847267e-01f, 9.801714033e-02f,
};

Fft128Kernel g_fft128_first_stage = nullptr;
Fft128Kernel g_fft128_middle_stage = nullptr;
Fft128Kernel g_fft128_forward_post = nullptr;
Fft128Kernel g_fft128_backward_pre = nullptr;

namespace {

constexpr int32_t kComplexPoints = 64;

// Per radix-4 stage of span s: for k < s, w1 = W(4s)^k and w2 = w1^2 as
// (re, im) pairs, taken from the base twiddles.
struct StageTwiddles {
  float w1[2 * 16];
  float w2[2 * 16];
};

StageTwiddles g_middle;  // span 4
StageTwiddles g_last;    // span 16
// (cos, sin)(pi k / 64), k = 0..32: the rotation of the real split.
float g_split[2 * 33];

void BuildStage(StageTwiddles* stage, int32_t span) {
  const int32_t stride = kComplexPoints / (4 * span);
  for (int32_t k = 0; k < span; ++k) {
    const float wr = kFft128Twiddles[2 * k * stride];
    const float wi = kFft128Twiddles[2 * k * stride + 1];
    stage->w1[2 * k] = wr;
    stage->w1[2 * k + 1] = wi;
    stage->w2[2 * k] = kFft128Twiddles[4 * k * stride];
    stage->w2[2 * k + 1] = kFft128Twiddles[4 * k * stride + 1];
  }
}

// One fused radix-4 stage over groups of 4 * span complex values.
// conjugate: negate the imaginary parts of the outputs (the backward
// transform runs the forward core on conjugated data).
void Radix4Stage(float* a, int32_t span, const float* w1, const float* w2, bool conjugate) {
  for (int32_t group = 0; group < kComplexPoints; group += 4 * span) {
    for (int32_t k = 0; k < span; ++k) {
      float* p0 = a + 2 * (group + k);
      float* p1 = p0 + 2 * span;
      float* p2 = p1 + 2 * span;
      float* p3 = p2 + 2 * span;
      const float ar = w1 ? w1[2 * k] : 1.0f, ai = w1 ? w1[2 * k + 1] : 0.0f;
      const float br = w2 ? w2[2 * k] : 1.0f, bi = w2 ? w2[2 * k + 1] : 0.0f;
      // First pass (span s): pairs (p0, p1) and (p2, p3) with w2.
      const float t1r = br * p1[0] - bi * p1[1], t1i = br * p1[1] + bi * p1[0];
      const float t3r = br * p3[0] - bi * p3[1], t3i = br * p3[1] + bi * p3[0];
      const float u0r = p0[0] + t1r, u0i = p0[1] + t1i;
      const float u1r = p0[0] - t1r, u1i = p0[1] - t1i;
      const float u2r = p2[0] + t3r, u2i = p2[1] + t3i;
      const float u3r = p2[0] - t3r, u3i = p2[1] - t3i;
      // Second pass (span 2s): (u0, u2) with w1, (u1, u3) with i w1.
      const float v2r = ar * u2r - ai * u2i, v2i = ar * u2i + ai * u2r;
      const float v3r = -(ar * u3i + ai * u3r), v3i = ar * u3r - ai * u3i;
      const float sign = conjugate ? -1.0f : 1.0f;
      p0[0] = u0r + v2r;
      p0[1] = sign * (u0i + v2i);
      p2[0] = u0r - v2r;
      p2[1] = sign * (u0i - v2i);
      p1[0] = u1r + v3r;
      p1[1] = sign * (u1i + v3i);
      p3[0] = u1r - v3r;
      p3[1] = sign * (u1i - v3i);
    }
  }
}

void LastStage(float* a, bool conjugate) { Radix4Stage(a, 16, g_last.w1, g_last.w2, conjugate); }

struct TableBuilder {
  TableBuilder() { Fft128_InitTables(); }
};
// Ready before main, so that no caller can meet empty tables.
const TableBuilder g_table_builder;

}  // namespace

void Fft128_InitTables() {
  BuildStage(&g_middle, 4);
  BuildStage(&g_last, 16);
  for (int32_t k = 0; k <= 32; ++k) {
    const double angle = M_PI * k / 64.0;
    g_split[2 * k] = static_cast<float>(std::cos(angle));
    g_split[2 * k + 1] = static_cast<float>(std::sin(angle));
  }
  g_fft128_first_stage = Fft128_FirstStage;
  g_fft128_middle_stage = Fft128_MiddleStage;
  g_fft128_forward_post = Fft128_ForwardPost;
  g_fft128_backward_pre = Fft128_BackwardPre;
}

int32_t Fft128_Init(int32_t size) {
  if ((size & 0xFFFF) != kFft128Size) return -1;
  Fft128_InitTables();
  return 0;
}

void Fft128_BitReverse(float* a) {
  for (int32_t i = 0; i < kComplexPoints; ++i) {
    int32_t j = 0;
    for (int32_t bit = 0; bit < 6; ++bit)
      if (i & (1 << bit)) j |= 1 << (5 - bit);
    if (j > i) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
  }
}

void Fft128_FirstStage(float* a) { Radix4Stage(a, 1, nullptr, nullptr, false); }

void Fft128_MiddleStage(float* a) { Radix4Stage(a, 4, g_middle.w1, g_middle.w2, false); }

// Z = the complex transform of z_j = x_2j + i x_2j+1. For k = 1..31 and
// j = 64 - k: E = (Z_k + conj Z_j) / 2, O = (Z_k - conj Z_j) / 2i,
// X_k = E + e^(i pi k/64) O and X_j = conj(E - e^(i pi k/64) O). Bin 32 is
// its own partner and stays as it is.
void Fft128_ForwardPost(float* a) {
  for (int32_t k = 1; k < 32; ++k) {
    const int32_t j = kComplexPoints - k;
    const float zkr = a[2 * k], zki = a[2 * k + 1];
    const float zjr = a[2 * j], zji = a[2 * j + 1];
    const float er = 0.5f * (zkr + zjr), ei = 0.5f * (zki - zji);
    const float orr = 0.5f * (zki + zji), oi = -0.5f * (zkr - zjr);
    const float cr = g_split[2 * k], ci = g_split[2 * k + 1];
    const float tr = cr * orr - ci * oi, ti = cr * oi + ci * orr;
    a[2 * k] = er + tr;
    a[2 * k + 1] = ei + ti;
    a[2 * j] = er - tr;
    a[2 * j + 1] = -(ei - ti);
  }
}

// The reverse of the split, leaving conj(Z) so that the forward core can
// finish the backward transform: E = (X_k + conj X_j) / 2,
// O = e^(-i pi k/64) (X_k - conj X_j) / 2, Z_k = E + i O, Z_j = conj E + i conj O.
void Fft128_BackwardPre(float* a) {
  a[1] = -a[1];
  for (int32_t k = 1; k < 32; ++k) {
    const int32_t j = kComplexPoints - k;
    const float xkr = a[2 * k], xki = a[2 * k + 1];
    const float xjr = a[2 * j], xji = a[2 * j + 1];
    const float er = 0.5f * (xkr + xjr), ei = 0.5f * (xki - xji);
    const float dr = 0.5f * (xkr - xjr), di = 0.5f * (xki + xji);
    const float cr = g_split[2 * k], ci = g_split[2 * k + 1];
    const float orr = cr * dr + ci * di, oi = cr * di - ci * dr;
    // Z_k = (er - oi) + i (ei + orr); Z_j = (er + oi) + i (orr - ei); stored conjugated.
    a[2 * k] = er - oi;
    a[2 * k + 1] = -(ei + orr);
    a[2 * j] = er + oi;
    a[2 * j + 1] = -(orr - ei);
  }
  a[65] = -a[65];
}

void Fft128_Forward(float* a) {
  Fft128_BitReverse(a);
  g_fft128_first_stage(a);
  g_fft128_middle_stage(a);
  LastStage(a, false);
  g_fft128_forward_post(a);
  const float dc = a[0] + a[1];
  const float nyquist = a[0] - a[1];
  a[0] = dc;
  a[1] = nyquist;
}

void Fft128_Inverse(float* a) {
  a[1] = 0.5f * (a[0] - a[1]);
  a[0] -= a[1];
  g_fft128_backward_pre(a);
  Fft128_BitReverse(a);
  g_fft128_first_stage(a);
  g_fft128_middle_stage(a);
  LastStage(a, true);
}

int32_t Fft128_ForwardScaled(const float* input, float* output, int32_t size) {
  if (size != kFft128Size) return -1;
  for (int32_t i = 0; i < kFft128Size; ++i) output[i] = input[i] * (1.0f / 128.0f);
  Fft128_Forward(output);
  return 0;
}

int32_t Fft128_InverseScaled(const float* input, float* output, int32_t size) {
  if (size != kFft128Size) return -1;
  for (int32_t i = 0; i < kFft128Size; ++i) output[i] = 2.0f * input[i];
  Fft128_Inverse(output);
  return 0;
}

}  // namespace zomirel
