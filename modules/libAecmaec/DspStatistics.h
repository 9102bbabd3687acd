// Statistics over signed 16-bit samples. Every product is formed exactly in
// 32 bits and then converted to float; every sum runs in single precision in
// increasing index order, so results are reproducible bit for bit. No
// argument is checked: n = 0 gives NaN, and constant input can divide by 0.
#pragma once

#include <cstdint>

namespace zomirel {

float Dsp_MeanInt16(const int16_t* x, int32_t n);                                // Sx / n
float Dsp_MeanProductInt16(const int16_t* x, const int16_t* y, int32_t n);       // Sxy / n
float Dsp_VarianceInt16(const int16_t* x, int32_t n);                            // Sxx/n - (Sx/n)^2
float Dsp_CovarianceInt16(const int16_t* x, const int16_t* y, int32_t n);        // Sxy/n - (Sy/n)(Sx/n)
// cov / (sqrt(vy vx) + 1e-10): just below 1 for a vector with itself.
float Dsp_PearsonInt16(const int16_t* x, const int16_t* y, int32_t n);
// cov |cov| / (vy vx), in [-1, 1] with the sign of the covariance.
float Dsp_SignedRSquaredInt16(const int16_t* x, const int16_t* y, int32_t n);
// sum x[i] x[i - lag] / sqrt(sum x[i]^2 sum x[i - lag]^2) over i = 0..n-1;
// reads lag samples of history before x[0].
float Dsp_NormalizedCorrelation(const int16_t* x, int32_t lag, int32_t n);

}  // namespace zomirel
