// Two-band split of the 32 kHz near end around the 16 kHz echo canceller:
// a polyphase pair of first-order all-pass branches in float, so that a
// split followed by a merge gives the input back with unity gain and only
// an all-pass phase.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kBandSplitMemory = 22;

// Each all-pass section keeps its last input and output; the analysis half
// comes first, the synthesis half after it.
struct BandSplitState {
  float analysis[kBandSplitMemory];
  float synthesis[kBandSplitMemory];
};

int32_t BandSplit_Reset(BandSplitState* state);

// 32000 Hz: input_count samples become input_count / 2 low and high band
// samples. Any other rate but 48000 gives -1 and writes nothing.
int32_t BandSplit_Analysis(BandSplitState* state, const int16_t* input, int32_t input_count, int32_t rate,
                           int16_t* low, int32_t* low_count, int16_t* high, int32_t* high_count);

// The kernel behind the 32 kHz analysis; `memory` is the analysis half.
void BandSplit_AnalysisTwoBand(const int16_t* input, int32_t input_count, int16_t* low, int16_t* high,
                               float* memory);

// 32000 Hz: output_count / 2 pairs of low and high band samples give
// output_count samples. Any other rate but 48000 gives -1.
int32_t BandSplit_Synthesis(BandSplitState* state, const int16_t* low, const int16_t* high, int32_t rate,
                            int16_t* output, int32_t output_count);

}  // namespace zomirel
