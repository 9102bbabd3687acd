// Static level-to-gain law of the gain control: straight segments in the dB
// domain, followed by an attack/release smoother on the linear gain. The
// limiter stage and the gain control's output stage both run it.
#pragma once

#include <cstdint>

namespace zomirel {

struct AgcCurvePoint {
  float x;  // input level, dBFS
  float y;  // output level, dBFS
};

constexpr int32_t kAgcCurveMaxPoints = 8;

struct AgcCurveParams {
  float slope0;            // output-level slope below the first point
  float levelAtFullScale;  // output level at 0 dBFS input
  AgcCurvePoint points[kAgcCurveMaxPoints];
  int32_t pointCount;  // 1 to 8
};

struct AgcGainCurve {
  float smoothedGain;
  float lastTargetGain;
  float knee[kAgcCurveMaxPoints];
  float slope[kAgcCurveMaxPoints + 1];      // dB of gain per dB of input
  float intercept[kAgcCurveMaxPoints + 1];  // dB
  float ceilingLevelDb;                     // -1 when the last segment never reaches 0 dBFS
  int32_t segmentKnees;
  float attackIn, attackKeep;
  float releaseIn, releaseKeep;
  int32_t bypass;        // 1: only saturate to int16
  int32_t outputSelect;  // 0 none, 1 gain dB, 2 target gain, 3 smoothed gain
  int32_t channels;
  AgcCurveParams params;
  int32_t sampleRate;
  float attackMs;
  float releaseMs;
  int32_t ceilingEnabled;
};

// Largest block the curve stage handles in one call, in samples.
constexpr int32_t kAgcCurveMaxSamples = 2112;

void AgcLimiter_ResetGains(AgcGainCurve* curve);
// Knees, slopes, intercepts, ceiling and smoother coefficients from params,
// sampleRate, attackMs and releaseMs.
void AgcLimiter_ComputeCurve(AgcGainCurve* curve);
// One knee: (-15, -3.1) at -1.2 dBFS full scale with bit 0x100, else
// (-1.8, -1.8) at 0 dBFS.
void AgcCurve_SetDefaults(AgcCurveParams* params, int32_t modeBits);
// Redesigns the curve by mode bits 4 (level-driven) and 8 (limiter knee);
// 0 when nothing was done, else 1 (+ the knee setter's result).
int32_t AgcCurve_Update(AgcGainCurve* curve, int32_t modeBits, int32_t limiterSelector,
                        int32_t curveMode, int32_t variant, float level, float limiterParam);
// Four-point curve around a speech level.
void AgcCurve_BuildForLevel(AgcCurveParams* params, int32_t curveMode, int32_t variant,
                            float level);
void AgcCurve_BuildA(AgcCurveParams* params, float level);
void AgcCurve_BuildB(AgcCurveParams* params, float level);
void AgcCurve_SetLowKnee(AgcCurveParams* params, float value);
void AgcCurve_SetNoiseKnee(AgcCurveParams* params, float noiseDb, float speechDb);
// Single-knee limiter at `level`: selector 0 does nothing (0); 2 puts the
// knee 4 dB above max(level, -40); others at level with full scale
// level - slope x level. The caller recomputes the curve.
int32_t AgcCurve_SetLimiter(AgcGainCurve* curve, int32_t selector, float level, float slope);

// Applies the curve to int32 samples with one level per frame, saturating
// into out. `extra` (optional) receives the array chosen by outputSelect.
// Blocks above kAgcCurveMaxSamples are refused (nothing written).
void AgcLimiter_ProcessBlock(AgcGainCurve* curve, const int32_t* samples, const float* levels,
                             int32_t count, int16_t* out, float* extra);
// The same on int16 samples, without the ceiling rule.
void AgcLimiter_ProcessBlockS16(AgcGainCurve* curve, const int16_t* samples,
                                const float* levels, int32_t count, int16_t* out, float* extra);
// Attack when the target is at or below the last output, release otherwise.
void AgcGain_Smooth(const float* target, float* smoothed, float* state, float* lastTarget,
                    int32_t frames, float attackIn, float attackKeep, float releaseIn,
                    float releaseKeep);

}  // namespace zomirel
