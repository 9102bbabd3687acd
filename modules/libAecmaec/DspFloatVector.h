// Small float-vector helpers of the noise suppressor: mean, median, extremes,
// a three-tap smoother and the library's float to 16-bit conversion.
#pragma once

#include <cstdint>

namespace zomirel {

float Dsp_Mean(const float* x, int32_t n);
// Element n/2 of an ascending sorted copy of x (n at most 1024).
float Dsp_Median(const float* x, int32_t n);
float Dsp_Min(const float* x, int32_t n);
float Dsp_Max(const float* x, int32_t n);
// out[k] = 0.25 x[k-1] + 0.5 x[k] + 0.25 x[k+1]; the two ends lose their
// missing neighbour's share (no renormalisation). out must not be x.
void Dsp_Smooth3(const float* x, float* out, int32_t n);
// Values below -32768 give -32768; all others are limited to 32767 and
// truncated toward zero.
int16_t Dsp_FloatToInt16(float v);

}  // namespace zomirel
