// Real FFT of the voice-processing library and the helpers around its
// packed spectrum: a[0] = R0, a[1] = R(n/2), a[2k] = Rk, a[2k+1] = Sk, with
// Rk = sum x_j cos(2 pi jk/n) and Sk = sum x_j sin(2 pi jk/n) (the negated
// imaginary part of the usual e^-i transform).
#pragma once

#include <cstdint>

namespace zomirel {

struct RealFftState {
  int32_t n;
  int32_t ip[8192];   // ip[0], ip[1]: sizes of the two twiddle tables in complex values
  float w[32768];     // (cos, sin) pairs: n/4 for the n/2-point complex core, then n/4 + 1 for the real split
  float scale;        // 2/n, applied by the inverse operations
};

// Builds the tables for one power-of-two length n (4..16384); checks nothing.
int32_t RealFft_Init(RealFftState* state, int32_t n);
// The four transforms return 0, or -1 (touching nothing) when n differs
// from the state's length. Forward is unscaled; inverse applies 2/n so that
// inverse(forward(x)) == x.
int16_t RealFft_Forward(const RealFftState* state, float* buffer, int16_t n);
int16_t RealFft_ForwardCopy(const RealFftState* state, const float* input, float* output, int16_t n);
int16_t RealFft_Inverse(const RealFftState* state, float* buffer, int16_t n);
int16_t RealFft_InverseCopy(const RealFftState* state, const float* input, float* output, int16_t n);

// out[0] = a0^2, out[bins-1] = a1^2, out[k] = a2k^2 + a2k+1^2; callers pass bins = n/2 + 1.
void Dsp_PowerSpectrum(const float* packed, int32_t n, float* output, int32_t bins);
void Dsp_MultiplyPackedSpectrum(float* output, const float* a, const float* b, int32_t n);
void Dsp_UnpackSpectrum(float* re, float* im, const float* packed, int32_t n);
void Dsp_PackSpectrum(float* packed, const float* re, const float* im, int32_t n);
// To the usual e^-i sign, all n bins (upper half mirrored as conjugates).
void Dsp_UnpackSpectrumFull(float* re, float* im, const float* packed, int32_t n);
// In-place bit-reversal of 2^stages complex int16 samples (interleaved re, im).
void Dsp_ComplexBitReverse(int16_t* data, int32_t stages);

}  // namespace zomirel
