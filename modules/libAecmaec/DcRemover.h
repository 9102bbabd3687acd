// Removes a slowly tracked mean from interleaved 16-bit audio before the
// gain control measures it.
#pragma once

#include <cstdint>

namespace zomirel {

struct DcRemover {
  float mean[2];           // left (or only) and right channel, in sample units
  int32_t samplesPer20ms;  // set by DcRemover_Config; not used by the processing
  int32_t channels;        // 1 or 2, set by the owner
  int32_t sampleRate;      // Hz, set by the owner
};

void DcRemover_Reset(DcRemover* dc);
// samplesPer20ms = trunc(sampleRate * 0.02); returns it.
int32_t DcRemover_Config(DcRemover* dc);
// Moves each mean 15 % of the way to this block's mean, then subtracts it
// from every sample (saturated, truncated toward zero). `samples` counts
// both channels; in and out may be the same buffer. Nothing is written for
// a channel count other than 1 or 2 or a block without a whole frame.
void DcRemover_Process(DcRemover* dc, const int16_t* in, int32_t samples, int16_t* out);

}  // namespace zomirel
