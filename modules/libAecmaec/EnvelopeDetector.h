// Activity from a signal's envelope against a slowly rising floor, with
// hysteresis: on above on_ratio x floor + offset, off below
// off_ratio x floor + offset. The front end runs one over the near end and
// one over the echo canceller's echo estimate.
#pragma once

#include <cstdint>

namespace zomirel {

struct EnvelopeDetector {
  float env_decay;
  float floor_env_decay;
  float floor_rise;
  float on_ratio;
  float off_ratio;
  float offset;
  float env;
  float floor_env;
  float floor;
  float peak;
  int32_t active;
  int32_t result;
  // Used only by the echo decision.
  int32_t echo_path_seen;
  int32_t echo_confirmed;
  int32_t loud_steps;
  int32_t quiet_steps;
};

// Parameters for the rate (8000 decays faster) with offset 0.0032 x s and
// floors 0.1 x s; clears env, peak, result and the decision members, not
// `active`. s = 32767 for int16 signals.
void EnvelopeDetector_InitScaled(EnvelopeDetector* d, int32_t aecRate, float fullScale);
// One sample; returns `active`.
int32_t EnvelopeDetector_UpdateFloat(EnvelopeDetector* d, float x);
int32_t EnvelopeDetector_UpdateInt16(EnvelopeDetector* d, int16_t x);
// 1 when more than two thirds of the n samples are active; stored in
// `result`. `peak` is the block's largest envelope. Null pointers or a
// negative count: 0, one log line, the detector untouched.
int32_t Aecmaec_DetectVoice(EnvelopeDetector* d, const int16_t* x, int32_t n);
int32_t EnvelopeDetector_DetectFloat(EnvelopeDetector* d, const float* x, int32_t n);

}  // namespace zomirel
