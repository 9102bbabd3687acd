// Products and sums of coefficient polynomials (index k holds the
// coefficient of z^-k, or x^k alike), and the stepping table of a linear
// interpolator. Stateless; the output may be the same array as an input.
#pragma once

#include <cstdint>

namespace zomirel {

// out = a * b (full linear convolution); *out_length = na + nb - 1 always.
// Each out[k] sums a[i] b[k - i] for i = 0..na-1 in that order. Nothing is
// written to out when na + nb - 1 < 1; zeros when na < 1.
void Dsp_ConvolveFloat(float* out, int32_t* out_length, const float* a, int32_t na, const float* b, int32_t nb);
void Dsp_ConvolveDouble(double* out, int32_t* out_length, const double* a, int32_t na, const double* b,
                        int32_t nb);

// num / den = P / Q + R / S: den = Q S, num = P S + Q R, each product padded
// with zeros to the longer of the two.
void Dsp_AddRationalFloat(float* num, int32_t* num_length, float* den, int32_t* den_length, const float* p,
                          int32_t np, const float* q, int32_t nq, const float* r, int32_t nr, const float* s,
                          int32_t ns);

// Stepping through `total` input samples in `count` output steps: steps[i]
// input samples to advance before output i, frac[i] its position past that
// sample and rest[i] = 1 - frac[i]. Entry 0 is (0, 1, 0); nothing is written
// for a count below 1.
void Dsp_LinearInterpTable(int32_t total, int32_t count, int32_t* steps, float* frac, float* rest);

}  // namespace zomirel
