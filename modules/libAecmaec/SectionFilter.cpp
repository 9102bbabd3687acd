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

}  // namespace

void Filter_ProcessFloat(const float* b, const float* a, int32_t order, int32_t sections, float* samples,
                         int32_t count, float* x, float* y) {
  const int32_t stride = order + 1;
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
      Shift(order, xs, ys, out);
    }
  }
}

}  // namespace zomirel
