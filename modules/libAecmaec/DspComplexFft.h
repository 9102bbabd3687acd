// Fixed-point complex FFT of the echo canceller's core: 2^stages points of
// int16 data with interleaved real and imaginary parts, in place, input in
// bit-reversed order (Dsp_ComplexBitReverse), twiddles from kSplSinTable1024.
#pragma once

#include <cstdint>

namespace zomirel {

// Forward transform (kernel e^-i). Mode 0 halves every stage by plain
// shifts; mode 1 rounds each product and each output. -1, leaving the data
// untouched, when stages lies outside 0..10; else 0.
int32_t Dsp_ComplexFft(int16_t* data, int32_t stages, int32_t mode);

// Inverse transform (kernel e^+i) with data-dependent scaling: before each
// stage the largest magnitude decides a right shift of 0, 1 (above 13573) or
// 2 (above 27146). Returns the total shift, or -1 (data untouched) when
// stages lies outside 0..10.
int32_t Dsp_ComplexIfft(int16_t* data, int32_t stages, int32_t mode);

}  // namespace zomirel
