// Extremes and their indices over 16-bit and 32-bit vectors, as the fixed-point
// kernels use them (the largest magnitude sets the inverse FFT's per-stage
// scaling), and an in-place sort of doubles. Ties resolve to the first index.
#pragma once

#include <cstdint>

namespace zomirel {

// Largest |x|, capped at 32767 (so -32768 counts as 32767); -1 for a null
// vector or a length below 1.
int16_t Dsp_MaxAbsInt16(const int16_t* vector, int32_t length);
// Largest |x|, capped at 2147483647; -1 for null or empty.
int32_t Dsp_MaxAbsInt32(const int32_t* vector, int32_t length);
// Largest value; -32768 / -2147483648 for null or empty.
int16_t Dsp_MaxInt16(const int16_t* vector, int32_t length);
int32_t Dsp_MaxInt32(const int32_t* vector, int32_t length);
// Smallest value; 32767 / 2147483647 for null or empty.
int16_t Dsp_MinInt16(const int16_t* vector, int32_t length);
int32_t Dsp_MinInt32(const int32_t* vector, int32_t length);
// Index of the first extreme; -1 for null or empty.
int32_t Dsp_MaxAbsIndexInt16(const int16_t* vector, int32_t length);
int32_t Dsp_MaxIndexInt16(const int16_t* vector, int32_t length);
int32_t Dsp_MaxIndexInt32(const int32_t* vector, int32_t length);
int32_t Dsp_MinIndexInt16(const int16_t* vector, int32_t length);
int32_t Dsp_MinIndexInt32(const int32_t* vector, int32_t length);

// Ascending, in place; returns the number of passes made (0 for fewer than 2
// elements).
int32_t Dsp_BubbleSortDouble(double* values, int32_t count);

}  // namespace zomirel
