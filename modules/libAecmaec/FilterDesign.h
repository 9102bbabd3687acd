// Recursive filter design by the bilinear transform s = (1 - z^-1) / (1 + z^-1)
// (frequencies are prewarped by the callers), and the inverse-Chebyshev
// low-pass that the rational resampler runs as second-order sections.
#pragma once

#include <cstdint>

namespace zomirel {

// Analog numerator and denominator of `order` (coefficients in ascending
// powers of s, order + 1 each) to digital b and a in powers of z^-1,
// normalised so that a[0] is exactly 1.
void Filter_BilinearFloat(const float* num, const float* den, int32_t order, float* b, float* a);
void Filter_BilinearDouble(const double* num, const double* den, int32_t order, double* b, double* a);

// Chebyshev type II low-pass of even order as order/2 second-order sections
// (b and a receive 3 coefficients per section, a0 = 1): stopband from the
// normalised frequency fs (cycles per sample) with `attenuation_db` of
// attenuation, unit gain at DC. fp only scales intermediate values.
void Filter_DesignChebyshev2(int32_t order, float* b, float* a, float fp, float fs, float attenuation_db);

}  // namespace zomirel
