/*
 * Second-order notch whose zeros lie on the unit circle for c between -2 and 2, with poles at the
 * same angle and radius r; ageing moves r towards 1, where the poles cancel the zeros and the
 * notch vanishes.
 */
#include "modules/libAecmaec/NotchSection.h"

#include <algorithm>
#include <cmath>

namespace zomirel {

void NotchSection_Init(NotchSection* s, int32_t rate, int32_t frame_ms, float full_scale) {
  s->sample_rate = rate;
  s->full_scale = full_scale;
  s->x1 = s->x2 = s->y1 = s->y2 = 0.0f;
  s->r = 0.95f;
  s->b0 = 1.0f;
  s->b1 = 2.0f;
  s->b2 = 1.0f;
  s->c = 2.0f;
  s->a1 = -1.9f;
  s->a2 = -0.9025f;
  s->energy_floor = full_scale * full_scale * 1e-5f;
  // Per-frame factor that multiplies r by 10/9 over 2000 ms of frames; from 0.95 the radius
  // reaches 1 after about 0.97 s.
  s->ageing = static_cast<float>(std::pow(10.0 / 9.0, frame_ms / 2000.0));
  s->enabled = 1;
}

void NotchSection_Release(NotchSection* s) {
  s->x1 = s->x2 = s->y1 = s->y2 = 0.0f;
  s->r = 0.95f;
  s->a1 = -0.95f * s->c;
  s->a2 = -0.9025f;
}

void NotchSection_SetPoleRadius(NotchSection* s, float r) {
  s->r = r;
  s->a1 = -s->c * r;
  s->a2 = -r * r;
}

void NotchSection_SetCentre(NotchSection* s, float c) {
  s->c = c;
  s->b0 = 1.0f;
  s->b1 = c;
  s->b2 = 1.0f;
  s->a1 = -c * s->r;
  s->a2 = -s->r * s->r;
}

void NotchSection_Set(NotchSection* s, float r, float c) {
  // r must be stored first, because SetCentre derives a1 and a2 from it.
  s->r = r;
  NotchSection_SetCentre(s, c);
}

int32_t NotchSection_Age(NotchSection* s) {
  NotchSection_SetPoleRadius(s, std::min(1.0f, s->r * s->ageing));
  return s->r >= 1.0f ? 1 : 0;
}

void NotchSection_Process(NotchSection* s, float* out, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Reading x before out[i] is written lets in and out be the same buffer.
    const float x = in[i];
    const float y = s->b0 * x + s->b1 * s->x1 + s->b2 * s->x2 + s->a1 * s->y1 + s->a2 * s->y2;
    s->x2 = s->x1;
    s->x1 = x;
    s->y2 = s->y1;
    s->y1 = y;
    out[i] = y;
  }
}

}  // namespace zomirel
