/*
 * Runs samples through recursive filter sections, carrying each section's past inputs and outputs
 * in caller-owned arrays so that a signal can be processed block by block. For each sample, the
 * general path computes an output from the histories and then shifts them; second-order float
 * filters take a dedicated loop instead. The float form chains its sections in place, while the
 * 16-bit form gives each one the original input.
 */
#include "modules/libAecmaec/SectionFilter.h"

#include <cmath>

namespace zomirel {
namespace {

constexpr float kFlushBelow = 0.000001f;

template <typename History>
float Step(const float* b, const float* a, int32_t order, History* x, float* y, float v) {
  x[0] = static_cast<History>(v);
  float out = b[0] * v;
  for (int32_t k = 1; k <= order; ++k) out += b[k] * static_cast<float>(x[k]) - a[k] * y[k];
  return out;
}

template <typename History>
void Shift(int32_t order, History* x, float* y, float out) {
  // Runs from the oldest entry down so that each value is copied before it is overwritten.
  for (int32_t k = order; k >= 2; --k) {
    x[k] = x[k - 1];
    y[k] = y[k - 1];
  }
  if (order >= 1) {
    x[1] = x[0];
    y[1] = out;
  }
}

int16_t Saturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v > 32767.0f ? 32767.0f : v);
}

// Second-order sections are the common case (the resampler's low-pass):
// the same arithmetic with the histories held in registers.
void BiquadFloat(const float* b, const float* a, float* samples, int32_t count, float* x, float* y) {
  float x1 = x[1], x2 = x[2], y1 = y[1], y2 = y[2];
  const float b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
  // Starting from the stored input means a block of zero samples writes the history back
  // unchanged.
  float v = x[0];
  for (int32_t i = 0; i < count; ++i) {
    v = samples[i];
    float out = b0 * v;
    out += b1 * x1 - a1 * y1;
    out += b2 * x2 - a2 * y2;
    // The flushed value also enters the feedback history, so a decaying tail reaches exact zero
    // instead of lingering in tiny, possibly denormal, numbers.
    if (std::fabs(out) < kFlushBelow) out = 0.0f;
    samples[i] = out;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = out;
  }
  x[0] = v;
  x[1] = x1;
  x[2] = x2;
  y[1] = y1;
  y[2] = y2;
}

}  // namespace

void Filter_ProcessFloat(const float* b, const float* a, int32_t order, int32_t sections, float* samples,
                         int32_t count, float* x, float* y) {
  const int32_t stride = order + 1;
  if (order == 2) {
    for (int32_t s = 0; s < sections; ++s) BiquadFloat(b + 3 * s, a + 3 * s, samples, count, x + 3 * s, y + 3 * s);
    return;
  }
  for (int32_t s = 0; s < sections; ++s) {
    const float* bs = b + s * stride;
    const float* as = a + s * stride;
    float* xs = x + s * stride;
    float* ys = y + s * stride;
    for (int32_t i = 0; i < count; ++i) {
      float out = Step(bs, as, order, xs, ys, samples[i]);
      if (std::fabs(out) < kFlushBelow) out = 0.0f;
      samples[i] = out;
      Shift(order, xs, ys, out);
    }
  }
}

void Filter_ProcessInt16(const float* b, const float* a, int32_t order, int32_t sections, const int16_t* input,
                         int16_t* output, int32_t count, int16_t* x, float* y) {
  const int32_t stride = order + 1;
  for (int32_t s = 0; s < sections; ++s) {
    const float* bs = b + s * stride;
    const float* as = a + s * stride;
    int16_t* xs = x + s * stride;
    float* ys = y + s * stride;
    for (int32_t i = 0; i < count; ++i) {
      const float out = Step(bs, as, order, xs, ys, static_cast<float>(input[i]));
      output[i] = Saturate(out);
      // The history receives the unclamped float, so saturation and truncation of the 16-bit
      // output do not feed back into the recursion.
      Shift(order, xs, ys, out);
    }
  }
}

}  // namespace zomirel
