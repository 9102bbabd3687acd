/*
 * Reduces or smooths short float arrays with plain loops and standard algorithms, and turns single
 * floats into 16-bit samples. The reductions return 0 for an empty array.
 */
#include "modules/libAecmaec/DspFloatVector.h"

#include <algorithm>

namespace zomirel {

float Dsp_Mean(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += x[i];
  return sum / static_cast<float>(n);
}

float Dsp_Median(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  float copy[1024];
  // Longer input is cut to its first 1024 values, the size of the stack copy.
  const int32_t m = std::min(n, 1024);
  std::copy(x, x + m, copy);
  // A partial sort is enough to place element m / 2; for {4, 1, 3, 2} that is 3, the upper middle
  // value.
  std::nth_element(copy, copy + m / 2, copy + m);
  return copy[m / 2];
}

float Dsp_Min(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  return *std::min_element(x, x + n);
}

float Dsp_Max(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  return *std::max_element(x, x + n);
}

void Dsp_Smooth3(const float* x, float* out, int32_t n) {
  if (n < 2) {
    if (n == 1) out[0] = 0.5f * x[0];
    return;
  }
  out[0] = 0.5f * x[0] + 0.25f * x[1];
  for (int32_t k = 1; k < n - 1; ++k) out[k] = 0.25f * x[k - 1] + 0.5f * x[k] + 0.25f * x[k + 1];
  out[n - 1] = 0.25f * x[n - 2] + 0.5f * x[n - 1];
}

int16_t Dsp_FloatToInt16(float v) {
  if (v != v) return 0;  // NaN has no sample value; silence is the safe one
  if (v < -32768.0f) return -32768;
  // Both limits come before the cast, which is undefined for values outside the target range.
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

}  // namespace zomirel
