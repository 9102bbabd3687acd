// The SILK resampler's fractional interpolation taps: 144 phases of the
// first half of a symmetric six-tap interpolator, Q15. Shared by every SILK
// resampler in the engine so that they give the same samples.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int kSilkResamplerFracFirPhases = 144;

extern const int16_t kSilkResamplerFracFir144[kSilkResamplerFracFirPhases][3];

}  // namespace zomirel
