/*
 * Turns a level per frame into a gain through a piecewise-linear curve in dB and applies it to
 * 16-bit output. Curve points give output level y against input level x. The setup functions only
 * fill the parameters, and AgcLimiter_ComputeCurve must then derive the segments and smoothing
 * coefficients the block functions read; AgcCurve_Update does both. A block looks up each frame's
 * gain in dB, converts it to linear, smooths it and multiplies the samples. The smoothed gain
 * carries over between blocks, so consecutive blocks of one stream must share a curve object and
 * arrive in order.
 */
#include "modules/libAecmaec/AgcGainCurve.h"

#include <algorithm>
#include <cmath>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

int16_t Saturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0f));
}

int16_t Saturate32(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

// Channel counts other than 1 and 2 give 0 frames, so the block then writes no output and leaves
// the gain state as it was.
int32_t FramesOf(int32_t channels, int32_t count) {
  if (channels == 1) return count;
  if (channels == 2) return count / 2;
  return 0;
}

// Gain in dB for one level, found as slope x level + intercept of its segment. A NaN level gets 0
// dB.
float GainDb(const AgcGainCurve& c, float level, bool ceiling) {
  if (std::isnan(level)) return 0.0f;
  if (ceiling && c.ceilingEnabled == 1 && c.ceilingLevelDb > 0.0f && level > c.ceilingLevelDb) {
    // Gain and level cancel, which pins the output at 0 dB.
    return -level;
  }
  // Segment k lies above the last knee, so k knees need k + 1 slopes and intercepts. The clamp
  // keeps the index inside the tables.
  const int32_t k = std::clamp<int32_t>(c.segmentKnees, 0, kAgcCurveMaxPoints);
  int32_t seg = k;
  for (int32_t j = 0; j < k; ++j) {
    // The first knee at or above the level wins; a level exactly on a knee belongs to the segment
    // below it.
    if (level <= c.knee[j]) {
      seg = j;
      break;
    }
  }
  return c.slope[seg] * level + c.intercept[seg];
}

// Shared by the int32 and int16 forms; Sample is the input type.
template <typename Sample>
void ApplyCurve(AgcGainCurve* curve, const Sample* samples, const float* levels, int32_t count,
                int16_t* out, float* extra, bool ceiling) {
  // The scratch arrays below have a fixed size, so a larger block must stop here. Neither the
  // output nor the gain state is touched.
  if (count < 0 || count > kAgcCurveMaxSamples) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "gain curve: block of %d samples refused\n", count);
    return;
  }
  // Bypass copies with saturation only: the smoothed gain does not advance and extra is not
  // written.
  if (curve->bypass == 1) {
    for (int32_t i = 0; i < count; ++i) out[i] = Saturate32(static_cast<int32_t>(samples[i]));
    return;
  }
  const int32_t frames = FramesOf(curve->channels, count);
  float gain_db[kAgcCurveMaxSamples];
  float target[kAgcCurveMaxSamples];
  float smoothed[kAgcCurveMaxSamples];
  for (int32_t f = 0; f < frames; ++f) {
    // levels holds one entry per frame, not per sample.
    gain_db[f] = GainDb(*curve, levels[f], ceiling);
    target[f] = static_cast<float>(std::pow(10.0, static_cast<double>(gain_db[f]) / 20.0));
  }
#if defined(__GNUC__) && !defined(__clang__)
// GCC cannot see that the loop above wrote the `frames` gains read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  AgcGain_Smooth(target, smoothed, &curve->smoothedGain, &curve->lastTargetGain, frames,
                 curve->attackIn, curve->attackKeep, curve->releaseIn, curve->releaseKeep);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  const int32_t ch = curve->channels;
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t c = 0; c < ch; ++c) {
      const int32_t i = f * ch + c;
      // All channels of a frame share one gain, which keeps their balance.
      out[i] = Saturate(static_cast<float>(samples[i]) * smoothed[f]);
    }
  }
  if (extra == nullptr) return;
  const float* chosen = nullptr;
  switch (curve->outputSelect) {
    case 1: chosen = gain_db; break;
    case 2: chosen = target; break;
    case 3: chosen = smoothed; break;
    default: break;
  }
  // extra receives one value per frame, so it needs room for frames floats; other selector values
  // leave it unwritten.
  if (chosen != nullptr) std::copy(chosen, chosen + frames, extra);
}

// Third knee where a slope of 1.73 from the second point meets a slope of
// 0.37 into the fourth.
void PlaceThirdPoint(AgcCurveParams* p) {
  // Solves y1 + 1.73 (x2 - x1) = y3 + 0.37 (x2 - x3) for x2; 1.36 is the difference of the slopes.
  // With points (-38.57, -37.28) and (-6, -3) the knee lands near (-22.2, -9.0). Points 1 and 3
  // must be set beforehand.
  const float x1 = p->points[1].x, y1 = p->points[1].y;
  const float x3 = p->points[3].x, y3 = p->points[3].y;
  const float x2 = (1.73f * x1 - 0.37f * x3 + y3 - y1) / 1.36f;
  p->points[2].x = x2;
  p->points[2].y = (x2 - x1) * 1.73f + y1;
}

// Caps the gain at the third knee at d dB: none for levels above -42.5, 2.5 dB at -45, and cap
// from -49.5 down. A lowered knee no longer keeps the slopes it was placed with.
void LimitThirdPoint(AgcCurveParams* p, float level, float cap) {
  float d = 0.0f;
  if (level > -42.5f) {
    d = 0.0f;
  } else if (level > -49.5f) {
    d = -42.5f - level;
  } else {
    d = cap;
  }
  p->points[2].y = std::min(p->points[2].y, p->points[2].x + d);
}

}  // namespace

void AgcLimiter_ResetGains(AgcGainCurve* curve) {
  curve->smoothedGain = 1.0f;
  curve->lastTargetGain = 1.0f;
}

// Stored slopes are output slope minus 1, so a segment yields gain instead of output level.
// Neighbouring knees need different x and the last knee a nonzero x, since these are divisors. A
// refused point count leaves the previous curve in force.
void AgcLimiter_ComputeCurve(AgcGainCurve* curve) {
  const AgcCurveParams& p = curve->params;
  const int32_t k = p.pointCount;
  if (k < 1 || k > kAgcCurveMaxPoints) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "gain curve: %d knee points refused\n", k);
    return;
  }
  curve->segmentKnees = k;
  for (int32_t i = 0; i < k; ++i) curve->knee[i] = p.points[i].x;
  const float s0 = p.slope0;
  const float c = p.levelAtFullScale;
  curve->slope[0] = s0 - 1.0f;
  curve->intercept[0] = p.points[0].y - s0 * p.points[0].x;
  for (int32_t j = 1; j < k; ++j) {
    const AgcCurvePoint a = p.points[j - 1];
    const AgcCurvePoint b = p.points[j];
    curve->slope[j] = (b.y - a.y) / (b.x - a.x) - 1.0f;
    curve->intercept[j] = (a.y * b.x - a.x * b.y) / (b.x - a.x);
  }
  const AgcCurvePoint last = p.points[k - 1];
  // The last segment runs from the last knee to levelAtFullScale at 0 dB input, so its intercept
  // is that value.
  curve->slope[k] = (last.y - c) / last.x - 1.0f;
  curve->intercept[k] = c;
  if (curve->ceilingEnabled >= 2) curve->ceilingEnabled = 0;
  const float rise = curve->slope[k] + 1.0f;
  // Input level at which the last segment reaches 0 dB output. Knee (-15, -3.1) with -1.2 at full
  // scale rises 0.127 dB per dB and gets there at about 9.5 dB. A value of 0 or below switches the
  // ceiling off in GainDb.
  curve->ceilingLevelDb = rise > 0.0f ? -c / rise : -1.0f;
  if (curve->sampleRate == 0) {
    curve->attackIn = curve->attackKeep = curve->releaseIn = curve->releaseKeep = 0.5f;
    return;
  }
  const double base = 1.0 - 0.95;
  const double rate = curve->sampleRate;
  // After attackMs or releaseMs, 5% of a gain step remains. At 16000 Hz, 1.25 ms is 20 frames, so
  // the keep factor is 0.05^(1/20), about 0.861.
  const double ca = std::pow(base, 1.0 / ((curve->attackMs / 1000.0) * rate));
  const double cr = std::pow(base, 1.0 / ((curve->releaseMs / 1000.0) * rate));
  curve->attackKeep = static_cast<float>(ca);
  curve->attackIn = static_cast<float>(1.0 - ca);
  curve->releaseKeep = static_cast<float>(cr);
  curve->releaseIn = static_cast<float>(1.0 - cr);
}

void AgcCurve_SetDefaults(AgcCurveParams* params, int32_t modeBits) {
  params->pointCount = 1;
  params->slope0 = 1.0f;
  if (modeBits & 0x100) {
    // With slope0 at 1 this is a constant 11.9 dB gain up to -15 dB, then compression.
    params->points[0] = {-15.0f, -3.1f};
    params->levelAtFullScale = -1.2f;
  } else {
    // Knee and end point both lie on the identity line, so the gain is 0 dB everywhere.
    params->points[0] = {-1.8f, -1.8f};
    params->levelAtFullScale = 0.0f;
  }
}

// Returns 0 when neither bit 4 nor bit 8 is set and the curve stays as it was, 1 when it was
// recomputed, and 2 when a limiter knee also replaced the points.
int32_t AgcCurve_Update(AgcGainCurve* curve, int32_t modeBits, int32_t limiterSelector,
                        int32_t curveMode, int32_t variant, float level, float limiterParam) {
  const bool levelDriven = (modeBits & 4) != 0;
  const bool limiterKnee = (modeBits & 8) != 0;
  if (levelDriven) {
    AgcCurve_BuildForLevel(&curve->params, curveMode, variant, level);
    if (!limiterKnee) {
      AgcLimiter_ComputeCurve(curve);
      return 1;
    }
  } else if (!limiterKnee) {
    return 0;
  } else {
    AgcCurve_SetDefaults(&curve->params, modeBits);
  }
  // The limiter overwrites the point count, first point and full-scale level, so it must follow
  // the builder and precede the computation. slope0 survives from the builder, for example 1.5
  // when curveMode is not 1.
  const int32_t r = AgcCurve_SetLimiter(curve, limiterSelector, level, limiterParam);
  AgcLimiter_ComputeCurve(curve);
  return 1 + r;
}

void AgcCurve_BuildForLevel(AgcCurveParams* params, int32_t curveMode, int32_t variant,
                            float level) {
  const float s = variant == 1024 ? 20.0f : 0.0f;
  // Variant 1024 shifts the range down by 20 dB, so that l + s below again lies between -69 and
  // -17.
  const float l = std::clamp(level, -69.0f - s, -17.0f - s);
  AgcCurveParams& p = *params;
  p.pointCount = 4;
  p.levelAtFullScale = -1.2f;
  float cap = 0.0f;
  if (curveMode == 1) {
    p.points[1] = {static_cast<float>(l + 1.43), static_cast<float>(l + 2.72)};
    p.points[3] = {-6.0f, -3.0f};
    p.slope0 = 1.0f;
    p.points[0] = {l - 2.0f, l - 2.0f};
    cap = 7.0f;
  } else {
    p.points[1] = {static_cast<float>(l + 9.43), static_cast<float>(l + 11.02)};
    p.points[3] = {-10.0f, -10.0f};
    p.slope0 = 1.5f;
    p.points[0] = {l + 3.0f, l + 3.0f};
    cap = 1.75f;
  }
  PlaceThirdPoint(params);
  if (variant == 1024) {
    const float x2 = p.points[2].x;
    // The third knee was placed from the unshifted second point; now the second moves up 20 dB but
    // stays at least 3 dB below it in x. In curve mode 1, level -60 moves it from -58.57 to
    // -38.57, with the third knee near -33.
    p.points[1].x = std::min(static_cast<float>(l + s + 1.43), x2 - 3.0f);
    p.points[1].y = std::min(static_cast<float>(l + s + 2.72), x2 - 2.0f);
    // The 0.001 margin keeps the first two knees apart, because their distance is a divisor in
    // AgcLimiter_ComputeCurve.
    const float x0 = static_cast<float>(
        std::min(static_cast<double>(l) - 2.0 + s, static_cast<double>(p.points[1].x) - 0.001));
    p.points[0] = {x0, x0};
  }
  LimitThirdPoint(params, level, cap);
}

// Sets points 0 to 2 only. Point 3, the point count, slope0 and the full-scale level must already
// hold values from an earlier setup.
void AgcCurve_BuildA(AgcCurveParams* params, float level) {
  const float l = std::clamp(level, -69.0f, -17.0f);
  params->points[0] = {l - 5.0f, l - 5.0f};
  params->points[1] = {static_cast<float>(l + 0.28), static_cast<float>(l + 2.69)};
  PlaceThirdPoint(params);
}

void AgcCurve_BuildB(AgcCurveParams* params, float level) {
  const float l = std::clamp(level, -69.0f, -17.0f);
  params->pointCount = 4;
  params->points[0] = {l - 3.0f, l - 3.0f};
  params->points[1] = {static_cast<float>(l + 0.43), static_cast<float>(l + 1.02)};
  params->points[3] = {-6.0f, -3.0f};
  PlaceThirdPoint(params);
  LimitThirdPoint(params, l, 7.0f);
  params->levelAtFullScale = -1.2f;
}

// Below the knee, with slope0 at 1, the gain is value dB unless capped. With -1.2 at full scale, 6
// gives 6 dB, but 12 gives 8.3 dB because y stops at -1.7. levelAtFullScale must therefore be set
// first.
void AgcCurve_SetLowKnee(AgcCurveParams* params, float value) {
  params->points[0] = {-10.0f, std::min(value - 10.0f, params->levelAtFullScale - 0.5f)};
}

// Speech more than 9 dB above the noise is lifted by up to 10.5 dB, but to no more than -20 dB:
// -40 becomes -29.5, -25 becomes -20. Otherwise the knee lies on the identity line.
void AgcCurve_SetNoiseKnee(AgcCurveParams* params, float noiseDb, float speechDb) {
  if (speechDb - noiseDb > 9.0f) {
    params->points[0] = {speechDb, std::min(speechDb + 10.5f, -20.0f)};
  } else {
    params->points[0] = {-12.0f, -12.0f};
  }
}

int32_t AgcCurve_SetLimiter(AgcGainCurve* curve, int32_t selector, float level, float slope) {
  if (selector == 0) return 0;
  AgcCurveParams& p = curve->params;
  p.pointCount = 1;
  if (selector == 2) {
    const float t = std::max(level, -40.0f) + 4.0f;
    p.points[0] = {t, t};
    // Leaves an output slope of 0.03 above the knee, nearly flat: level -20 gives a knee at -16
    // and -15.52 at full scale. The other branch takes its slope from the caller.
    p.levelAtFullScale = t - 0.03f * t;
  } else {
    p.points[0] = {level, level};
    p.levelAtFullScale = level - slope * level;
  }
  return 1;
}

void AgcLimiter_ProcessBlock(AgcGainCurve* curve, const int32_t* samples, const float* levels,
                             int32_t count, int16_t* out, float* extra) {
  // Samples of 32 bits can exceed 16-bit full scale, so only this form applies the ceiling.
  ApplyCurve(curve, samples, levels, count, out, extra, true);
}

void AgcLimiter_ProcessBlockS16(AgcGainCurve* curve, const int16_t* samples,
                                const float* levels, int32_t count, int16_t* out, float* extra) {
  ApplyCurve(curve, samples, levels, count, out, extra, false);
}

// One-pole smoothing with separate speeds: a target at or below the current gain uses the attack
// pair, a higher one the release pair. With 0 frames both state values are written back unchanged.
void AgcGain_Smooth(const float* target, float* smoothed, float* state, float* lastTarget,
                    int32_t frames, float attackIn, float attackKeep, float releaseIn,
                    float releaseKeep) {
  float y = *state;
  float x = *lastTarget;
  for (int32_t f = 0; f < frames; ++f) {
    x = target[f];
    if (x <= y) {
      y = y * attackKeep + x * attackIn;
    } else {
      y = y * releaseKeep + x * releaseIn;
    }
    smoothed[f] = y;
  }
  *state = y;
  *lastTarget = x;
}

}  // namespace zomirel
