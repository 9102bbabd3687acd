// 128-point single-precision real FFT of the echo canceller's residual-echo
// post-filter. The spectrum uses the packed layout: element 0 holds DC,
// element 1 the Nyquist value, elements 2k, 2k+1 bin k as (sum x cos,
// sum x sin), that is the imaginary part negated. The tables are process-wide
// and built once; the stage kernels are reached through pointers so that a
// faster variant could take their place.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kFft128Size = 128;

using Fft128Kernel = void (*)(float* data);

// -1 unless the low 16 bits of size are 128; else (re)builds the tables and
// kernel pointers and returns 0.
int32_t Fft128_Init(int32_t size);
void Fft128_InitTables();

// In place, unscaled.
void Fft128_Forward(float* data);
// In place; the result is 64 times the signal.
void Fft128_Inverse(float* data);
// output = forward(input / 128); -1 unless size is 128.
int32_t Fft128_ForwardScaled(const float* input, float* output, int32_t size);
// output = inverse(2 * input); undoes Fft128_ForwardScaled. -1 unless size is 128.
int32_t Fft128_InverseScaled(const float* input, float* output, int32_t size);

// The pieces, in the order the transforms run them.
void Fft128_BitReverse(float* data);
void Fft128_FirstStage(float* data);
void Fft128_MiddleStage(float* data);
void Fft128_ForwardPost(float* data);
void Fft128_BackwardPre(float* data);

// The kernel pointers Fft128_InitTables sets.
extern Fft128Kernel g_fft128_first_stage;
extern Fft128Kernel g_fft128_middle_stage;
extern Fft128Kernel g_fft128_forward_post;
extern Fft128Kernel g_fft128_backward_pre;

// (cos, sin)(2 pi k / 64), k = 0..31: the base twiddles of the 64-point
// complex core, stored as constants.
extern const float kFft128Twiddles[64];

}  // namespace zomirel
