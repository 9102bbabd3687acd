/*
 * Mixes int16 inputs with a gain each and limits the result to int16. Configuration turns a mode
 * and an input count into curve knees, then prepares the curve and the meter; it has to precede
 * processing. Run checks the call and cuts the block into pieces, and ProcessPiece either scales
 * directly or mixes into int32, meters the peaks and lets the curve derive the gain. Meter, curve
 * and delay line carry state from piece to piece and call to call, so blocks of one stream must
 * arrive in order until a reset.
 */
#include "modules/libAecmaec/AgcLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

// Levels in dB relative to full scale. PlaceKnees relies on firstKnee <= fullScale < 0, which all
// presets below keep.
struct AgcLimiterPreset {
  float fullScale;
  float firstKnee;
  int32_t ceiling;
};

AgcLimiterPreset AgcPreset(int32_t mode) {
  switch (mode) {
    case 0: return {-1.4f, -4.5f, 1};
    case 1: return {-3.3f, -4.8f, 1};
    case 5: return {-3.9f, -6.8f, 1};
    case 7: return {-20.0f, -22.0f, 1};
    default: return {-2.0f, -4.8f, 1};
  }
}

AgcLimiterPreset MixingPreset(int32_t mode) {
  switch (mode) {
    case 1: return {-2.7f, -4.5f, 0};
    case 2: return {-3.0f, -4.5f, 0};
    case 3: return {-3.5f, -3.5f, 1};
    default: return {-1.2f, -4.5f, 0};
  }
}

// Identity up to a second knee, then a straight line to (0, c) that reaches
// 0 dBFS output at an input of `ratio` dB.
void PlaceKnees(AgcLimiter* lim, const AgcLimiterPreset& p, float ratio, float meterReleaseMs) {
  AgcGainCurve& c = lim->curve;
  c.attackMs = 1.0f;
  c.releaseMs = 130.0f;
  c.bypass = 0;
  c.outputSelect = 0;
  c.params.pointCount = 2;
  c.params.slope0 = 1.0f;
  c.params.levelAtFullScale = p.fullScale;
  c.ceilingEnabled = p.ceiling;
  lim->meter.releaseMs = meterReleaseMs;
  const float x0 = p.firstKnee;
  const float full = p.fullScale;
  c.params.points[0] = {x0, x0};
  // At this ratio the second knee would fall exactly on the first. Going 0.01 above it keeps the
  // knees in order: -20 and -22 give 220, so a ratio of 7 becomes 220.01. Equal levels divide by
  // zero, which makes the ratio infinite, t zero and both knees coincide.
  const float least = full * x0 / (full - x0);
  if (least + 0.01f > ratio) ratio = least + 0.01f;
  // The knee lies where the identity meets the line through (0, full) and (ratio, 0). With full
  // -1.4 and ratio 7, t is -0.2 and x1 is -1.4 / 0.8 = -1.75; the line then rises 0.2 dB per dB.
  const float t = full / ratio;
  const float x1 = full / (1.0f + t);
  c.params.points[1] = {x1, x1};
}

// The input level in dB that still maps to 0 dBFS. It grows with the number of inputs, as more of
// them can add up higher: three inputs with factor 0.5 give 2 * 6 * 0.5 = 6.
float Ratio(const AgcLimiter* lim, float single, float factor) {
  if (lim->inputCount == 1) return single;
  return static_cast<float>(lim->inputCount - 1) * 6.0f * factor;
}

// Truncates toward zero; a mix beyond the int32 range is held at its edge.
int32_t ToInt32(float v) {
  // Only NaN differs from itself. It would pass through the clamp, and converting it to an integer
  // is undefined.
  if (!(v == v)) return 0;
  // The bound is the largest float below 2^31; 2147483647 itself would round up to 2^31 and
  // overflow the cast.
  return static_cast<int32_t>(std::clamp(v, -2147483520.0f, 2147483520.0f));
}

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

bool ValidCall(const AgcLimiter* lim, const void* in, const void* out, int32_t samples) {
  if (lim == nullptr || in == nullptr || out == nullptr || samples < 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "limiter: bad call (%d samples)\n",
                      samples);
    return false;
  }
  return true;
}

// The piece size keeps whole stereo frames together.
constexpr int32_t kPiece = kAgcCurveMaxSamples;

// Number of levels that belong to `count` interleaved samples, one per frame; 0 for other channel
// counts.
int32_t AgcLimiterFramesOf(int32_t channels, int32_t count) {
  if (channels == 1) return count;
  if (channels == 2) return count / 2;
  return 0;
}

// One piece of at most kPiece samples. `delayed` selects the look-ahead
// roads; without it the fast path ends after scaling and levels stay local.
void ProcessPiece(AgcLimiter* lim, const int16_t* const* inputs, const float* gains,
                  int32_t offset, int32_t n, int16_t* out, float* levels, bool delayed) {
  int32_t work[kPiece] = {};
  int16_t* dst = out + offset;
  // Fast path: one input that is not amplified, in mode 0. Neither meter nor curve runs, so their
  // state stands still and `levels` is left unwritten.
  if (lim->inputCount == 1 && std::fabs(gains[0]) <= 1.0f && lim->mode == 0) {
    const int16_t* src = inputs[0] + offset;
    if (gains[0] == 1.0f) {
      if (src != dst) std::memmove(dst, src, sizeof(int16_t) * n);
    } else {
      for (int32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<int16_t>(static_cast<float>(src[i]) * gains[0]);
      }
    }
    if (!delayed || lim->bypassLimiting == 1 || lim->lookaheadSelect == -1) return;
    for (int32_t i = 0; i < n; ++i) work[i] = dst[i];
    // The scaled samples still pass through the delay line, so the output keeps its timing when
    // the gain moves across 1 between calls.
    AgcLimiter_DelayLine(&lim->delay, work, n, work);
    for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(work[i]);
    return;
  }
  // The whole mix is built before dst is written, which is what allows out to be inputs[0]. Sums
  // above the int16 range survive here for the meter to see.
  for (int32_t i = 0; i < n; ++i) {
    float mix = 0.0f;
    for (int32_t k = 0; k < lim->inputCount; ++k) {
      mix += static_cast<float>(inputs[k][offset + i]) * gains[k];
    }
    work[i] = ToInt32(mix);
  }
  if (lim->bypassLimiting == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = Saturate(work[i]);
    return;
  }
  float local[kPiece];
  if (!delayed) {
    LevelMeter_Process(&lim->meter, work, n, local);
    AgcLimiter_ProcessBlock(&lim->curve, work, local, n, dst, nullptr);
    return;
  }
  if (lim->lookaheadSelect == -1) {
    LevelMeter_Process(&lim->meter, work, n, levels);
    AgcLimiter_ProcessBlock(&lim->curve, work, levels, n, dst, nullptr);
    return;
  }
  // Metering must precede the delay, which overwrites `work` in place. The levels then run ahead
  // of the samples they are applied to, so the gain can drop before a peak comes out.
  LevelMeter_Process(&lim->meter, work, n, local);
  AgcLimiter_DelayLine(&lim->delay, work, n, work);
  AgcLimiter_ProcessBlock(&lim->curve, work, local, n, dst, levels);
}

int32_t Run(AgcLimiter* lim, const int16_t* const* inputs, const float* gains, int32_t samples,
            int16_t* out, float* levels, bool delayed) {
  if (!ValidCall(lim, inputs, out, samples)) return -1;
  if (lim->inputCount < 1 || lim->inputCount > kAgcLimiterMaxInputs) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "limiter: %d inputs refused\n",
                      lim->inputCount);
    return -1;
  }
  for (int32_t k = 0; k < lim->inputCount; ++k) {
    if (inputs[k] == nullptr) return -1;
  }
  for (int32_t done = 0; done < samples; done += kPiece) {
    const int32_t n = std::min(kPiece, samples - done);
    // Levels advance by frames, not samples: after 960 stereo samples the next piece writes from
    // level 480.
    float* piece_levels =
        levels == nullptr ? nullptr : levels + AgcLimiterFramesOf(lim->channels, done);
    ProcessPiece(lim, inputs, gains, done, n, out, piece_levels, delayed);
  }
  return 0;
}

}  // namespace

void AgcLimiter_ApplyPreset(AgcLimiter* limiter) {
  PlaceKnees(limiter, AgcPreset(limiter->mode), Ratio(limiter, 7.0f, 0.5f), 250.0f);
}

void AgcLimiter_ApplyPresetB(AgcLimiter* limiter) {
  PlaceKnees(limiter, MixingPreset(limiter->mode), Ratio(limiter, 3.0f, 0.4f), 2250.0f);
}

// The order matters: the preset reads mode and input count and writes the knees and the meter
// release, which the curve computation and the meter set-up then use.
static void ConfigureWith(AgcLimiter* limiter, void (*preset)(AgcLimiter*)) {
  limiter->curve.channels = limiter->channels;
  limiter->curve.sampleRate = limiter->sampleRate;
  limiter->meter.channels = limiter->channels;
  limiter->meter.sampleRate = limiter->sampleRate;
  preset(limiter);
  AgcLimiter_ComputeCurve(&limiter->curve);
  LevelMeter_Init(&limiter->meter);
}

void AgcLimiter_Configure(AgcLimiter* limiter) { ConfigureWith(limiter, AgcLimiter_ApplyPreset); }

// Also sets up the delay line, which AgcLimiter_Configure leaves untouched.
void AgcLimiter_ConfigureMixing(AgcLimiter* limiter) {
  ConfigureWith(limiter, AgcLimiter_ApplyPresetB);
  limiter->delay.channels = limiter->channels;
  limiter->delay.sampleRate = limiter->sampleRate;
  limiter->delay.delaySamples = 10;
  AgcLimiter_SetDelayLength(&limiter->delay);
}

// Clears the running state only; the input gains, mode and input count are kept.
void AgcLimiter_Reset(AgcLimiter* limiter) {
  LevelMeter_Reset(&limiter->meter);
  AgcLimiter_ResetGains(&limiter->curve);
  AgcLimiter_ClearDelay(&limiter->delay);
}

int32_t AgcLimiter_Process(AgcLimiter* limiter, const int16_t* const* inputs, int32_t samples,
                           int16_t* out, float* levels) {
  if (limiter == nullptr) return -1;
  return Run(limiter, inputs, limiter->gain, samples, out, levels, true);
}

int32_t AgcLimiter_ProcessNoDelay(AgcLimiter* limiter, const int16_t* const* inputs,
                                  int32_t samples, int16_t* out) {
  if (limiter == nullptr) return -1;
  return Run(limiter, inputs, limiter->gain, samples, out, nullptr, false);
}

// Uses the caller's gains for this call and leaves limiter->gain alone.
int32_t AgcLimiter_ProcessGains(AgcLimiter* limiter, const int16_t* const* inputs,
                                const float* gains, int32_t samples, int16_t* out) {
  if (limiter == nullptr || gains == nullptr) return -1;
  return Run(limiter, inputs, gains, samples, out, nullptr, false);
}

// Takes one signal in int16 units, already mixed: gains, inputCount, bypassLimiting and the delay
// line play no part, and the meter and curve always run. Fractions are cut toward zero and NaN
// becomes 0.
int32_t AgcLimiter_ProcessFloat(AgcLimiter* limiter, const float* in, int32_t samples,
                                int16_t* out) {
  if (!ValidCall(limiter, in, out, samples)) return -1;
  for (int32_t done = 0; done < samples; done += kPiece) {
    const int32_t n = std::min(kPiece, samples - done);
    int32_t work[kPiece];
    float levels[kPiece];
    for (int32_t i = 0; i < n; ++i) work[i] = ToInt32(in[done + i]);
    LevelMeter_Process(&limiter->meter, work, n, levels);
    AgcLimiter_ProcessBlock(&limiter->curve, work, levels, n, out + done, nullptr);
  }
  return 0;
}

// Like the float variant, but reads the int32 samples in place without a conversion copy.
int32_t AgcLimiter_ProcessS32(AgcLimiter* limiter, const int32_t* in, int32_t samples,
                              int16_t* out) {
  if (!ValidCall(limiter, in, out, samples)) return -1;
  for (int32_t done = 0; done < samples; done += kPiece) {
    const int32_t n = std::min(kPiece, samples - done);
    float levels[kPiece];
    LevelMeter_Process(&limiter->meter, in + done, n, levels);
    AgcLimiter_ProcessBlock(&limiter->curve, in + done, levels, n, out + done, nullptr);
  }
  return 0;
}

}  // namespace zomirel
