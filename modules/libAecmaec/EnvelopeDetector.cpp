/*
 * Judges a block of samples by how many of them find the detector active. Both block calls share
 * one loop over the per-sample update, which carries the envelopes, floor and active flag on into
 * the next block. Initialisation must come first, as it sets the decays and ratios.
 */
#include "modules/libAecmaec/EnvelopeDetector.h"

#include <algorithm>
#include <cmath>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

template <typename Sample>
int32_t Detect(EnvelopeDetector* d, const Sample* x, int32_t n) {
  d->peak = 0.0f;
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    count += EnvelopeDetector_UpdateFloat(d, static_cast<float>(x[i]));
    d->peak = std::max(d->peak, d->env);
  }
  // The limit is cut to a whole number: 160 samples give 106, so 107 must be active.
  d->result = n > 0 && count > static_cast<int32_t>(2.0 * n / 3.0) ? 1 : 0;
  return d->result;
}

}  // namespace

void EnvelopeDetector_InitScaled(EnvelopeDetector* d, int32_t aecRate, float fullScale) {
  const bool narrow = aecRate == 8000;
  // The narrow decays are about the wide ones squared (0.999 x 0.999 = 0.998), keeping the decay
  // per millisecond at half the rate.
  d->env_decay = narrow ? 0.998002f : 0.999f;
  d->floor_env_decay = narrow ? 0.992218f : 0.996101f;
  d->floor_rise = 0.999908f;
  d->on_ratio = 2.0f;
  d->off_ratio = 1.414f;
  d->offset = 0.0032f * fullScale;
  d->env = 0.0f;
  d->floor_env = d->floor = 0.1f * fullScale;
  d->peak = 0.0f;
  d->result = 0;
  d->echo_path_seen = d->echo_confirmed = d->loud_steps = d->quiet_steps = 0;
}

int32_t EnvelopeDetector_UpdateFloat(EnvelopeDetector* d, float x) {
  const float a = std::fabs(x);
  d->env = a >= d->env ? a : a + (d->env - a) * d->env_decay;
  d->floor_env = a >= d->floor_env ? a : a + (d->floor_env - a) * d->floor_env_decay;
  if (d->floor_env < d->floor) {
    d->floor = d->floor_env;
  } else {
    // Closes 0.0092% of the gap per sample, so the floor drops at once but climbs slowly and never
    // passes floor_env.
    d->floor = d->floor_env + (d->floor - d->floor_env) * d->floor_rise;
  }
  // Between the two thresholds neither branch runs and the flag holds.
  if (d->env > d->on_ratio * d->floor + d->offset) {
    d->active = 1;
  } else if (d->env < d->off_ratio * d->floor + d->offset) {
    d->active = 0;
  }
  return d->active;
}

int32_t EnvelopeDetector_UpdateInt16(EnvelopeDetector* d, int16_t x) {
  return EnvelopeDetector_UpdateFloat(d, static_cast<float>(x));
}

int32_t Aecmaec_DetectVoice(EnvelopeDetector* d, const int16_t* x, int32_t n) {
  if (d == nullptr || x == nullptr || n < 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Aecmaec_DetectVoice: no detector or samples, or %d\n", n);
    return 0;
  }
  return Detect(d, x, n);
}

int32_t EnvelopeDetector_DetectFloat(EnvelopeDetector* d, const float* x, int32_t n) {
  if (d == nullptr || x == nullptr) return 0;
  return Detect(d, x, n);
}

}  // namespace zomirel
