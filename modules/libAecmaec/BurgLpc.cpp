/*
 * Fits a prediction-error filter to a block of samples by raising the order one step at a time.
 * Each step derives a reflection coefficient from the forward and backward errors, then updates
 * the filter, the power and the errors with it.
 */
#include "modules/libAecmaec/BurgLpc.h"

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {

int32_t BurgLpc(const double* x, int32_t n, int32_t order, double* a, double* residual_power) {
  if (x == nullptr || a == nullptr || residual_power == nullptr || order < 0 || order > kBurgMaxOrder || n < 1 ||
      n > kBurgMaxSamples || order >= n) {
    Aecmaec_Log_Print(kAecmaecLogWarning, __FILE__, __LINE__, "BurgLpc: %d samples at order %d refused\n", n, order);
    return -1;
  }
  // Forward and backward errors; per thread, so that no call allocates.
  static thread_local double forward[kBurgMaxSamples];
  static thread_local double backward[kBurgMaxSamples];
  double previous[kBurgMaxOrder + 1];
  double energy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    forward[i] = x[i];
    backward[i] = x[i];
    energy += x[i] * x[i];
  }
  energy /= n;
  a[0] = 1.0;
  for (int32_t m = 1; m <= order; ++m) a[m] = 0.0;
  for (int32_t m = 1; m <= order; ++m) {
    double num = 0.0, den = 0.0;
    for (int32_t i = m; i < n; ++i) {
      num += forward[i] * backward[i - 1];
      den += forward[i] * forward[i] + backward[i - 1] * backward[i - 1];
    }
    // Since 2|fb| <= f * f + b * b, k stays within -1..1 up to rounding, which keeps the power
    // from turning negative. Errors that are all zero give k = 0 instead of a division by zero.
    const double k = den > 0.0 ? -2.0 * num / den : 0.0;
    for (int32_t i = 0; i < m; ++i) previous[i] = a[i];
    a[m] = k;
    for (int32_t i = 1; i < m; ++i) a[i] = previous[i] + k * previous[m - i];
    energy *= 1.0 - k * k;
    // Runs downwards because backward[i] needs backward[i - 1] as it was before this step.
    for (int32_t i = n - 1; i >= m; --i) {
      const double f = forward[i];
      forward[i] = f + k * backward[i - 1];
      backward[i] = backward[i - 1] + k * f;
    }
  }
  *residual_power = energy;
  return 0;
}

}  // namespace zomirel
