// The gain control's gain profile: which gain paths are active and the
// gain limits, set at configuration; at run time the computed gain is
// clamped to the limits and reported as an integer (65535 = unity).
// The configuration always selects profile -5 (flag 32: clamp only).
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kAgcProfileClampOnly = -5;
constexpr uint16_t kAgcProfileFlagClamp = 32;
constexpr float kAgcProfileUnity = 65535.0f;

// At the start of the gain-control state.
struct AgcGainProfile {
  float lastOutputGain;
  float minGain;  // linear
  float maxGain;  // linear
  uint16_t flags;
};

// Profile -5: flags 32, maximum 10^(min(max_db, 36)/20), minimum
// 10^(min(min(max_db, 36), max(min_db, -20))/20). Other profiles are never
// configured: -1 and nothing changes.
int32_t AgcProfile_Set(AgcGainProfile* profile, int32_t number, const float* parameters, float max_gain_db,
                       float min_gain_db);
// 1.0 under profile -5 (narrow: below 32000 Hz, wide: from 32000 Hz up).
float AgcProfile_BoostFactorNarrow(AgcGainProfile* profile, float level_ratio, float activity, float gain_ratio);
float AgcProfile_BoostFactorWide(AgcGainProfile* profile, float level_ratio, float activity, float gain_ratio);
// No gain steps under profile -5: both outputs 0, returns 0.
float AgcProfile_Step(AgcGainProfile* profile, int32_t direction, int32_t* up_allowed, int32_t* step_taken,
                      float level, float ceiling);
// 10^(y/20), y = -25x for |x| < 1.1, -(x + 4) for x >= 1.1, -x for x <= -1.1.
float AgcProfile_DbToGain(float x);
// Clamps *gain to the limits (written back) and reports (int)(gain * 65535)
// in *gain_out and as the last output gain. `value` is not used by
// profile -5.
void AgcProfile_OutputGain(AgcGainProfile* profile, int32_t* gain_out, int32_t value, float* gain);

}  // namespace zomirel
