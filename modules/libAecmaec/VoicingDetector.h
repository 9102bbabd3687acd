// Pitch lag of a 10 ms frame (160 samples) by normalised autocorrelation
// over two frames of band-limited signal, preferring shorter lags that
// correlate almost as well; 0 when the frame is quiet or not voiced.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/IirFilter.h"

namespace zomirel {

constexpr int32_t kVoicingFrame = 160;
constexpr int32_t kVoicingMinLag = 20;
constexpr int32_t kVoicingMaxLag = 147;
// The gain control's settings: frames quieter than 35 dB (re one unit)
// are never voiced, and the score must exceed 1.0.
constexpr float kVoicingEnergyThresholdDb = 35.0f;
constexpr float kVoicingScoreThreshold = 1.0f;

struct VoicingDetectorState {
  float score;
  IirFilter bandFilter;    // fifth-order IIR
  IirFilter smoothFilter;  // moving average
  int16_t window[2 * kVoicingFrame];  // previous filtered frame, current one
  int32_t enabled;
  float energyThresholdDb;
  float scoreThreshold;
};

// Clears the window and both filters' histories, sets the thresholds to
// the gain control's values and enables the detector.
void VoicingDetector_Init(VoicingDetectorState* state);
// Loads both filter stages; 0, or -1 when a stage refuses its settings.
int32_t VoicingDetector_Config(VoicingDetectorState* state);
// The choice among the best correlations of the long (80..147), middle
// (40..79) and short (20..39) lag ranges, in that order: a shorter range
// wins at 0.96 of the longer one's peak. Stores the score (mean of the
// three plus the chosen one) and returns the chosen lag.
int32_t VoicingDetector_Choose(const float peaks[3], const int32_t lags[3], float* score);
// The lag (20..147) or 0.
int32_t VoicingDetector_Process(VoicingDetectorState* state, const int16_t* frame);

}  // namespace zomirel
