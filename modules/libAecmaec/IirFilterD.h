// Double-precision twin of IirFilter for float signals: direct-form IIR
// (mode 0) or FIR (mode -1) with double coefficients and a double output
// history. Same history convention as IirFilter: the last nb-1 inputs and
// na-1 outputs are kept ahead of each block, so the block length must not
// change between calls.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/IirFilter.h"

namespace zomirel {

struct IirFilterD {
  float xHist[kIirFilterHistory];
  double yHist[kIirFilterHistory];
  double b[kIirFilterCoefficients];
  double a[kIirFilterCoefficients];  // a[0] taken as 1
  int16_t nb;
  int16_t na;
  int32_t mode;  // 0 IIR, -1 FIR
};

// Zeroes both histories.
void IirFilterD_Reset(IirFilterD* f);
// Filters n float samples (out may be in), results unsaturated. 0; -1
// (nothing written) for another mode; -5 (nothing written) when the block
// and the kept history exceed the history arrays, or the coefficient counts
// exceed theirs.
int32_t IirFilterD_Process(IirFilterD* f, const float* in, int32_t n, float* out);
// The same from 16-bit input.
int32_t IirFilterD_ProcessInt16(IirFilterD* f, const int16_t* in, int32_t n, float* out);

}  // namespace zomirel
