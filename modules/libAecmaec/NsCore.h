// The noise suppressor's frame pipeline: framing with 3/8 overlap, the
// shared analysis and synthesis window, the neural denoiser's assistance and
// the order of the per-frame steps.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/NsInst.h"

namespace zomirel {

// Windows for n = 128, 256, 512, 1024 and the sine and cosine tables.
void NsCore_BuildTables(NsInst* inst);
// Rises as sin(pi i / 2 ramp) over `ramp` samples, stays at 1, falls back
// symmetrically; the squares of a falling and a rising ramp sum to 1.
void NsWindow_Build(float* window, int32_t ramp, int32_t n);
// Ns_Init's work; 0, -1 for a bad rate or frame, -2 for 48000 Hz.
int32_t NsCore_Init(NsInst* inst, int32_t rate, int16_t frame_ms);
// One frame of frame-length samples (reference may be null). 0, or -1 when
// the instance has no transform for its size. Writes nothing in howling mode.
int32_t NsCore_Process(NsInst* inst, const int16_t* input, const int16_t* reference, int16_t* output, int16_t samples);

}  // namespace zomirel
