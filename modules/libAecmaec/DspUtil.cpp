/*
 * Finds both extremes of a 16-bit block in a single pass and gives the voice code a
 * single-precision square root.
 */
#include "modules/libAecmaec/DspUtil.h"

#include <cmath>

namespace zomirel {

void Dsp_MinMaxInt16(const int16_t* x, int32_t n, int16_t* max, int16_t* min) {
  int16_t hi = -32768;
  int16_t lo = 32767;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] > hi) hi = x[i];
    if (x[i] < lo) lo = x[i];
  }
  *max = hi;
  *min = lo;
}

float Dsp_SqrtFloat(float x) { return std::sqrt(x); }

}  // namespace zomirel
