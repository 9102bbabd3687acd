// One second-order notch of the howling suppressor's bank: a direct-form-I
// biquad y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2 with the feedback signs
// folded into a1 and a2. Its zeros sit on the unit circle at the centre
// (b = 1, c, 1 with c = -2 cos(2 pi centre / fft size)); its poles share
// their angle at radius r, which widens the notch at 0.95 and closes it at 1.
#pragma once

#include <cstdint>

namespace zomirel {

struct NotchSection {
  int32_t sample_rate;
  float full_scale;
  float x1, x2, y1, y2;
  float r;
  float b0, b1, b2;
  float a1, a2;
  float c;             // 2.0 (a notch at Nyquist) until a centre is placed
  float energy_floor;  // full scale^2 x 1e-5
  float ageing;        // per-frame growth of r: (10/9)^(frame ms / 2000)
  int32_t enabled;
};

void NotchSection_Init(NotchSection* s, int32_t rate, int32_t frame_ms, float full_scale);
void NotchSection_Release(NotchSection* s);
void NotchSection_SetPoleRadius(NotchSection* s, float r);
void NotchSection_SetCentre(NotchSection* s, float c);
void NotchSection_Set(NotchSection* s, float r, float c);
// r = min(1, r x ageing); returns 1 once r has reached 1.
int32_t NotchSection_Age(NotchSection* s);
// out may be in.
void NotchSection_Process(NotchSection* s, float* out, const float* in, int32_t n);

}  // namespace zomirel
