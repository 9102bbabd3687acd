// The noise suppressor's noise estimator: minimum statistics over U
// sub-windows of V frames decide, per bin, how much of the smoothed power
// feeds a second, presence-controlled average; that average times the
// level's noise scale is the noise estimate. Also the slow spectral floor
// that the echo-reference path keeps for its comfort noise.
#pragma once

#include <cstdint>

namespace zomirel {

struct NsInst;

void NoiseEstimate_Update(const float* power, float* noise, int32_t bins, NsInst* inst);
void NoiseEstimate_Reset(NsInst* inst);
// Follows drops of the smoothed power at once and rises only through the
// block minimum at block ends.
void NoiseFloor_Track(const float* smoothed, float* slow_floor, float* block_minimum, int32_t* block_counter,
                      int32_t bins, const NsInst* inst);

}  // namespace zomirel
