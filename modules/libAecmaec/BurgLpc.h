// Linear prediction by Burg's method (prediction-error filter
// a[0] = 1, a[1..p]); the comfort-noise stage shapes its noise with it.
#pragma once

#include <cstdint>

namespace zomirel {

// Bounds of the fixed work space.
constexpr int32_t kBurgMaxSamples = 15001;
constexpr int32_t kBurgMaxOrder = 55;

// 0, or -1 (outputs untouched) for null pointers, an order outside
// 0..55 or not below n, or more than 15,001 samples: callers with a longer
// history pass its newest 15,001 samples.
int32_t BurgLpc(const double* x, int32_t n, int32_t order, double* a, double* residual_power);

}  // namespace zomirel
