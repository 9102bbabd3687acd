// Splitting and joining of interleaved channels.
//
// Older names: Dsp_InterleaveChannels and Dsp_SplitStereo are
// Stereo16_Convert (called as (2, 1, ...) to interleave, (1, 2, ...) to
// split).
#pragma once

#include <cstdint>

namespace zomirel {

// (mode a, mode b, n, source 1, source 2, destination 1, destination 2):
// a >= b interleaves n samples of source 1 (first channel) and source 2 into
// destination 1 (2n samples); a < b splits the n interleaved samples of
// source 1 (n even) into destination 1 (even samples) and destination 2 (odd
// samples), pair by pair, so equal destinations end up holding the second
// channel.
void Stereo16_Convert(int32_t a, int32_t b, int32_t n, const int16_t* src1, const int16_t* src2, int16_t* dst1,
                      int16_t* dst2);
void Stereo32_Convert(int32_t a, int32_t b, int32_t n, const int32_t* src1, const int32_t* src2, int32_t* dst1,
                      int32_t* dst2);

// frames = total / channels; channel c receives every channels-th sample
// from index c. Returns the frame count (0 for fewer than one channel).
int32_t Channels16_Deinterleave(const int16_t* in, int32_t total, int16_t* const* channels, int32_t count);
// The reverse: frames x count samples into out.
void Channels16_Interleave(int16_t* out, int32_t frames, const int16_t* const* channels, int32_t count);

}  // namespace zomirel
