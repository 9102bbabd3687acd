// Configuration presets and small getters of the auxiliary echo-delay
// estimator. The presets write configuration members only; run
// AecmAuxFilter_Configure afterwards.
#pragma once

#include "modules/libAecmaec/AecmAuxFilter.h"

namespace zomirel {

// Windows 20/25/30, ratios 0.65/0.68/0.64/0.67, -36 dB, 780 ms.
void AecmAuxFilter_PresetNormal(AecmAuxFilter* st);
// Windows 25, ratios 0.59, -50 dB, 1800 ms.
void AecmAuxFilter_PresetLong(AecmAuxFilter* st);
// Windows 10, ratios 0.65/0.68/0.67/0.67, -36 dB, 1000 ms.
void AecmAuxFilter_PresetShort(AecmAuxFilter* st);
// AecmAuxFilter_Reset that keeps the dither sequence and the calibration.
void AecmAuxFilter_ResetMatcher(AecmAuxFilter* st);
// The candidate lag in ms: far hop x candidateLag x 1000 / near analysis rate.
float AecmAuxFilter_CandidateDelayMs(const AecmAuxFilter* st);
// 1 - bestDistance / (len x 32): 1 for identical windows, about 0.5 for
// unrelated ones.
float AecmAuxFilter_MatchQuality(const AecmAuxFilter* st);

}  // namespace zomirel
