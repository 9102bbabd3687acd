// Looks for flat runs near a frame's extremes, the mark of a clipped
// input: 0 no clipping, 1 suspected, 2 clipping.
#pragma once

#include <cstdint>

namespace zomirel {

// `count` counts all samples; `channels` 1, or 2 interleaved. Frames whose
// peak stays below 9000 are never judged clipped. Returns 0 for bad
// arguments.
int32_t ClipDetector_Check(const int16_t* samples, int32_t count, int32_t channels, int32_t sample_rate);

}  // namespace zomirel
