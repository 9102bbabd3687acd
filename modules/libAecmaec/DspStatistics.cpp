/*
 * Derives mean, variance, covariance and correlation measures from running sums of 16-bit samples.
 * The two-signal measures based on covariance share one path: the raw sums are gathered in a
 * single pass, turned into central moments, and then combined by each function. The remaining
 * functions keep their own loops and gather just the sums they need.
 */
#include "modules/libAecmaec/DspStatistics.h"

#include <cmath>

namespace zomirel {
namespace {

// The largest magnitude, 32768 * 32768 = 2^30, fits in 32 bits; rounding can occur only in the
// conversion, for products above 2^24.
float Product(int16_t a, int16_t b) { return static_cast<float>(static_cast<int32_t>(a) * static_cast<int32_t>(b)); }

struct Sums {
  float x = 0.0f, y = 0.0f, xx = 0.0f, yy = 0.0f, xy = 0.0f;
};

Sums Accumulate(const int16_t* x, const int16_t* y, int32_t n) {
  Sums s;
  for (int32_t i = 0; i < n; ++i) {
    s.x += static_cast<float>(x[i]);
    s.y += static_cast<float>(y[i]);
    s.xx += Product(x[i], x[i]);
    s.yy += Product(y[i], y[i]);
    s.xy += Product(x[i], y[i]);
  }
  return s;
}

struct Moments {
  float cov, vx, vy;
};

Moments Central(const int16_t* x, const int16_t* y, int32_t n) {
  const Sums s = Accumulate(x, y, n);
  const float count = static_cast<float>(n);
  const float mx = s.x / count;
  const float my = s.y / count;
  // Each moment is the mean of the products less the product of the means, which avoids a second
  // pass over the samples.
  return Moments{s.xy / count - my * mx, s.xx / count - mx * mx, s.yy / count - my * my};
}

}  // namespace

float Dsp_MeanInt16(const int16_t* x, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<float>(x[i]);
  return sum / static_cast<float>(n);
}

float Dsp_MeanProductInt16(const int16_t* x, const int16_t* y, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += Product(x[i], y[i]);
  return sum / static_cast<float>(n);
}

float Dsp_VarianceInt16(const int16_t* x, int32_t n) {
  float sum = 0.0f, squares = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sum += static_cast<float>(x[i]);
    squares += Product(x[i], x[i]);
  }
  const float count = static_cast<float>(n);
  const float mean = sum / count;
  return squares / count - mean * mean;
}

float Dsp_CovarianceInt16(const int16_t* x, const int16_t* y, int32_t n) { return Central(x, y, n).cov; }

float Dsp_PearsonInt16(const int16_t* x, const int16_t* y, int32_t n) {
  const Moments m = Central(x, y, n);
  const float spread = m.vy * m.vx;
  // The guard is the single-precision 1e-10, widened.
  const double denominator = std::sqrt(static_cast<double>(spread)) + static_cast<double>(1e-10f);
  // For constant input with covariance 0 the added term keeps the divisor above zero, and the
  // result is 0 instead of NaN.
  return static_cast<float>(static_cast<double>(m.cov) / denominator);
}

float Dsp_SignedRSquaredInt16(const int16_t* x, const int16_t* y, int32_t n) {
  const Moments m = Central(x, y, n);
  float r2 = m.cov * m.cov;
  // Squaring loses the sign of the covariance, so it is put back here.
  if (m.cov < 0.0f) r2 = -r2;
  return r2 / (m.vy * m.vx);
}

float Dsp_NormalizedCorrelation(const int16_t* x, int32_t lag, int32_t n) {
  float cross = 0.0f, energy = 0.0f, lagged_energy = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // x must point at least lag samples into its buffer, because i = 0 already reads x[-lag].
    cross += Product(x[i], x[i - lag]);
    energy += Product(x[i], x[i]);
    lagged_energy += Product(x[i - lag], x[i - lag]);
  }
  const float product = energy * lagged_energy;
  return static_cast<float>(static_cast<double>(cross) / std::sqrt(static_cast<double>(product)));
}

}  // namespace zomirel
