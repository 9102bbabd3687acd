// Howling (acoustic feedback) detector of the noise suppressor: finds narrow
// persistent peaks in the frame's power spectrum and keeps, for each, a notch
// section of a bank of 20 that the caller runs over its signal. A notch
// starts wide, narrows every frame and is released after about a second
// unless its peak is seen again, which refreshes it.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/NotchSection.h"

namespace zomirel {

struct NsInst;

constexpr int32_t kHowlNotchCount = 20;

struct HowlDetector {
  float power_floor;
  float full_scale;
  int32_t sample_rate;
  int32_t fft_size;
  int32_t bin_count;
  float db[513];             // 10 log10 of the frame's power per bin
  float threshold_db;        // peak height above the baseline
  NotchSection sections[kHowlNotchCount];
  float centres[kHowlNotchCount];  // in bins; 0 marks a free section
  float pending_peak;        // refined position of the peak last examined, in bins
  float tolerance;           // in bins
  int32_t active_count;
  int32_t low_limit;         // about 300 Hz, in bins
  float bin_width;           // Hz
};

void HowlDetector_Init(HowlDetector* d, const NsInst* inst);
// One frame of detection on the near power spectrum (bin count values).
void HowlDetector_Analyze(NsInst* inst, const float* power);
void HowlDetector_Baseline(const HowlDetector* d, float* baseline, const float* db);
// The forward pass of the baseline alone.
void HowlDetector_ErbSmooth(const HowlDetector* d, float* out, const float* db);
// 0 when an active section lies within the tolerance of the refined peak at
// bin k (that section is refreshed), 1 otherwise.
int32_t HowlDetector_MatchPeak(HowlDetector* d, int32_t k);
void HowlDetector_AddNotch(HowlDetector* d);
void HowlDetector_AgeNotches(HowlDetector* d);
void HowlDetector_ResetNotches(HowlDetector* d);
void HowlDetector_SetTolerance(HowlDetector* d, float hz);
void HowlDetector_SetThreshold(HowlDetector* d, float db);

// Runs every placed section over n samples in place, in cascade.
// 0; -5 (samples untouched) for n above 960 or below 0.
int32_t NsCore_ApplyNotchFilters(NsInst* inst, int16_t* samples, int32_t n);

}  // namespace zomirel
