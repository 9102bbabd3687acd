#include "modules/libAecmaec/AgcProfile.h"

#include <algorithm>
#include <cmath>

namespace zomirel {
namespace {
constexpr float kMaxGainCeilingDb = 36.0f;
constexpr float kMinGainFloorDb = -20.0f;
}  // namespace

int32_t AgcProfile_Set(AgcGainProfile* profile, int32_t number, const float* parameters, float max_gain_db,
                       float min_gain_db) {
  (void)parameters;
  if (profile == nullptr || number != kAgcProfileClampOnly) return -1;
  const float max_db = std::min(max_gain_db, kMaxGainCeilingDb);
  const float min_db = std::min(max_db, std::max(min_gain_db, kMinGainFloorDb));
  profile->flags = kAgcProfileFlagClamp;
  profile->maxGain = std::pow(10.0f, max_db / 20.0f);
  profile->minGain = std::pow(10.0f, min_db / 20.0f);
  return 0;
}

float AgcProfile_BoostFactorNarrow(AgcGainProfile*, float, float, float) { return 1.0f; }
float AgcProfile_BoostFactorWide(AgcGainProfile*, float, float, float) { return 1.0f; }

float AgcProfile_Step(AgcGainProfile*, int32_t, int32_t* up_allowed, int32_t* step_taken, float, float) {
  if (up_allowed != nullptr) *up_allowed = 0;
  if (step_taken != nullptr) *step_taken = 0;
  return 0.0f;
}

float AgcProfile_DbToGain(float x) {
  float y;
  if (std::fabs(x) < 1.1f) {
    y = -25.0f * x;
  } else if (x >= 1.1f) {
    y = -(x + 4.0f);
  } else {
    y = -x;
  }
  return std::pow(10.0f, y / 20.0f);
}

void AgcProfile_OutputGain(AgcGainProfile* profile, int32_t* gain_out, int32_t value, float* gain) {
  (void)value;
  if (profile == nullptr || gain == nullptr) return;
  float g = *gain;
  if (std::isnan(g)) g = profile->minGain;  // never report an undefined gain
  g = std::clamp(g, profile->minGain, profile->maxGain);
  *gain = g;
  const int32_t reported = static_cast<int32_t>(g * kAgcProfileUnity);
  profile->lastOutputGain = static_cast<float>(reported);
  if (gain_out != nullptr) *gain_out = reported;
}

}  // namespace zomirel
