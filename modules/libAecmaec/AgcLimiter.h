// Gain-and-limiter stage of the gain control: mixes up to 40 int16 inputs
// with a gain each (the gain control uses one, gain[0] being its gain),
// meters the peak level of the mix and keeps it below full scale with the
// gain curve; optionally delays the mix so the gain acts before a peak.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AgcGainCurve.h"
#include "modules/libAecmaec/DelayLine32.h"
#include "modules/libAecmaec/LevelMeter.h"

namespace zomirel {

constexpr int32_t kAgcLimiterMaxInputs = 40;

struct AgcLimiter {
  AgcGainCurve curve;
  LevelMeter meter;
  AgcLimiterDelay delay;
  int32_t channels;
  int32_t sampleRate;
  int32_t bypassLimiting;  // 1: the mix is only saturated
  int32_t inputCount;      // 1 to 40
  float gain[kAgcLimiterMaxInputs];
  int32_t lookaheadSelect;  // -1: no delay, levels go to the caller
  int32_t mode;
};

// The gain control's limiter by mode: identity up to a knee, then a straight
// line to the preset's full-scale level; mode 0 is the gain control's own.
void AgcLimiter_ApplyPreset(AgcLimiter* limiter);
// The mixing family of presets.
void AgcLimiter_ApplyPresetB(AgcLimiter* limiter);
void AgcLimiter_Configure(AgcLimiter* limiter);
// As AgcLimiter_Configure with the mixing presets and a look-ahead of 10
// samples per channel.
void AgcLimiter_ConfigureMixing(AgcLimiter* limiter);
void AgcLimiter_Reset(AgcLimiter* limiter);
// Mixes inputs[0..inputCount) into out (which may be inputs[0]) and limits
// it. `levels` receives one level per frame when levels are produced; it
// must hold samples / channels values. Blocks longer than the work area are
// processed in pieces. Returns 0, or -1 for null pointers, an input count
// outside 1..40 or a negative sample count.
int32_t AgcLimiter_Process(AgcLimiter* limiter, const int16_t* const* inputs, int32_t samples,
                           int16_t* out, float* levels);
// Never delays: the fast path ends after scaling, and levels are measured
// into a local array.
int32_t AgcLimiter_ProcessNoDelay(AgcLimiter* limiter, const int16_t* const* inputs,
                                  int32_t samples, int16_t* out);
// As AgcLimiter_ProcessNoDelay with the gains given per input.
int32_t AgcLimiter_ProcessGains(AgcLimiter* limiter, const int16_t* const* inputs,
                                const float* gains, int32_t samples, int16_t* out);
int32_t AgcLimiter_ProcessFloat(AgcLimiter* limiter, const float* in, int32_t samples,
                                int16_t* out);
int32_t AgcLimiter_ProcessS32(AgcLimiter* limiter, const int32_t* in, int32_t samples,
                              int16_t* out);

}  // namespace zomirel
