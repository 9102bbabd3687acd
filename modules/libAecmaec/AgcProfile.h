// The gain control's gain profile: which gain laws are active (feature
// flags, chosen by the preset at configuration), their limits and state,
// and the report of the gains as integers (65535 = unity). The gain
// control's own configuration always selects preset -5 (flag 0x20 alone:
// the main gain clamped and reported); the other presets are reached by
// writing the preset before the core's configuration.
//
// Feature flags and their laws:
// - 0x20: the main gain is held in [minGain, maxGain] and reported.
// - 0x10, 2, 4: an auxiliary gain in dB, in [auxMinDb, auxMaxDb] (0 and
//   30 dB), starting at auxStartDb (10 dB) on the first frame. It follows
//   the speech level with counters of its own (AgcProfile_Step): a speech
//   frame whose level after the gains is above the target counts towards a
//   lowering, one more than the window below it towards a raise; after
//   lowerDelayMs (240) or raiseDelayMs (400) of such frames the gain moves
//   by lowerSteps (5) or raiseSteps (4) times stepDb (0.33 dB). Frames
//   below quietDb (-65 dB) and non-speech frames count down both counters.
//   With 2 or 0x10 the share of speech frames retunes delays and step
//   (AgcProfile_TuneByRatio). 0x10 multiplies the reported main gain by the
//   auxiliary gain; 4 reports the auxiliary gain alone in its place.
// - 8: an attenuating gain in [0.013, 1.0] reported apart (flag8GainQ). The
//   frame's mean level picks one of seven bands (edges -58, -48, -40, -32,
//   -24 and -16 dB); each band keeps its last 21 loudest-frame levels, and
//   its target is the gain that holds the loudest of them at -6 dBFS,
//   smoothed per band and capped at 0.95, 0.85 and 0.82 in the three
//   loudest bands. Below -58 dB (pauses) the target is the floor, which
//   follows the lowest gain accepted and recovers by 0.001 per frame, so
//   the attenuation is kept through pauses. The gain moves towards its
//   target by at most 0.06 per frame below -58 dB and 0.12 above.
// - 2, 4, 8 and 0x10 also make the step factor of the main gain's raise
//   and lower decisions depend on the headroom left (AgcProfile_Boost*).
// Flags 1 and 0x40, set by some presets, select nothing here.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kAgcProfileClampOnly = -5;
constexpr uint16_t kAgcProfileFlagClamp = 0x20;
constexpr uint16_t kAgcProfileFlagAuxRatio = 0x02;
constexpr uint16_t kAgcProfileFlagAuxOnly = 0x04;
constexpr uint16_t kAgcProfileFlagBands = 0x08;
constexpr uint16_t kAgcProfileFlagAux = 0x10;
constexpr float kAgcProfileUnity = 65535.0f;
constexpr int32_t kAgcProfileBands = 7;
constexpr int32_t kAgcProfileBandHistory = 21;

// Delays and steps of the auxiliary gain.
struct AgcAuxTuning {
  int32_t raiseDelayMs;
  int32_t lowerDelayMs;
  float stepDb;
  float quietDb;
  float raiseSteps;
  float lowerSteps;
};

// At the start of the gain-control state.
struct AgcGainProfile {
  float lastOutputGain;
  float minGain;  // linear
  float maxGain;  // linear
  uint16_t flags;
  // Auxiliary gain (flags 2, 4, 0x10).
  float auxMinDb;
  float auxMaxDb;
  float auxStartDb;
  float auxGainDb;
  int32_t auxRaiseMs;
  int32_t auxLowerMs;
  float speechShare;  // smoothed share of speech frames
  AgcAuxTuning tuning;
  // Attenuating gain (flag 8).
  float flag8MinGain;
  float flag8MaxGain;
  float flag8Gain;
  float flag8Floor;
  float bandLevels[kAgcProfileBands][kAgcProfileBandHistory];  // 123.0: empty
  int32_t bandNext[kAgcProfileBands];
  float bandTarget[kAgcProfileBands];  // 1.1: none yet
};

// Start state: histories empty (123.0), band targets 1.1, the attenuating
// gain and its floor 1.0, counters 0.
void AgcProfile_Reset(AgcGainProfile* profile);
// Feature flags by preset: -30 gives 15 when parameters[3] > 0, else 88
// when parameters[0] > -0.5, else 72; -20 gives 15, 89 or 8 by the same
// tests; -5 gives 0x20; -1 gives 48; 10 gives 15, 13 or 8; others 0.
// Flags 88, 89 and 48 hold the main gain in [0.013, 1.0]; otherwise maximum
// 10^(min(max_db, 36)/20), minimum 10^(min(min(max_db, 36),
// max(min_db, -20))/20). Also the flag-8 range, the auxiliary range and
// start, and the default tuning. parameters may be null (all -1). 0, or
// -1 for a null profile.
int32_t AgcProfile_Set(AgcGainProfile* profile, int32_t number, const float* parameters, float max_gain_db,
                       float min_gain_db);
// Factor on the candidate main gain: 1.0 when step_factor is exactly 1.0
// or none of flags 2, 4, 8, 0x10 is set. Otherwise, with the headroom
// h = 1 - (dB of gain x aux_gain) / 36 held in [0, 1]: a raise
// (step_factor > 1.001) is lengthened to step_factor^(r h) (r = 0.5 below
// 32000 Hz, 1.0 from 32000 Hz up, whose steps are smaller); any other step
// is shortened by step_factor^(-h / 2), at most half of it in dB. Always at
// least 1.0.
float AgcProfile_BoostFactorNarrow(AgcGainProfile* profile, float aux_gain, float gain, float step_factor);
float AgcProfile_BoostFactorWide(AgcGainProfile* profile, float aux_gain, float gain, float step_factor);
// One frame of the auxiliary counters: `request` 1 for a speech frame,
// `level` the speech level after the gains, `limit` the target. Returns the
// dB step (0 when none) and sets *up_taken or *down_taken to 1 on a raise
// or a lowering. Without flags 2, 4 and 0x10 both flags are 0 and the
// result 0.
float AgcProfile_Step(AgcGainProfile* profile, int32_t request, int32_t* up_taken, int32_t* down_taken, float level,
                      float limit);
// Tuning by the share of speech frames: from 0.6 up raise 400 ms, lower
// 240 ms, step 0.33 dB; from 0.3 raise 600 ms, lower 240 ms, step 0.25 dB;
// below raise 1000 ms, lower 160 ms, step 0.2 dB (sparse speech is raised
// slowly so that the background is not pumped up).
void AgcProfile_TuneByRatio(AgcGainProfile* profile, float ratio);
// One frame of the attenuating gain from the frame's mean and loudest
// levels; returns the gain.
float AgcProfile_BandGain(AgcGainProfile* profile, float mean_db, float max_db);
// 10^(y/20), y = -25x for |x| < 1.1, -(x + 4) for x >= 1.1, -x for x <= -1.1.
float AgcProfile_DbToGain(float x);
// Reports the gains. *gain is held in [minGain, maxGain] (written back).
// With flag 0x20, or without flag 4: *gain_out = (int)(gain x 65535),
// times 10^(auxGainDb/20) with flag 0x10 as well; also the last output
// gain. With flag 8: the attenuating gain is held in its range and
// *flag8_out = (int)(its value x 65535). With flag 4: *gain_out = value.
void AgcProfile_OutputGain(AgcGainProfile* profile, int32_t* gain_out, int32_t* flag8_out, int32_t value,
                           float* gain);

}  // namespace zomirel
