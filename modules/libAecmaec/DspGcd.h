// Greatest common divisor of two positive integers.
#pragma once

#include <cstdint>

namespace zomirel {

// Euclid's algorithm; both arguments must be non-zero.
int32_t Dsp_Gcd(int32_t a, int32_t b);

}  // namespace zomirel
