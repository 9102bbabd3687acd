// Two small stand-alone helpers of the voice library.
#pragma once

#include <cstdint>

namespace zomirel {

// Largest and smallest value of x[0..n-1]; max -32768 and min 32767 when
// n < 1 (both are always written).
void Dsp_MinMaxInt16(const int16_t* x, int32_t n, int16_t* max, int16_t* min);
float Dsp_SqrtFloat(float x);

}  // namespace zomirel
