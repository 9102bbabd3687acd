// Fixed-point helpers of the SILK resampler stages.
#pragma once

#include <cstdint>

namespace zomirel::resampler_fp {

// (a x low 16 bits of b) >> 16, exact as a 48-bit product.
inline int32_t Smulwb(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int64_t>(c) + Smulwb(a, b));
}
inline int32_t Smulww(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 16);
}
inline int32_t RshiftRound(int32_t x, int s) { return ((x >> (s - 1)) + 1) >> 1; }
inline int16_t Sat16(int32_t x) {
  return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

}  // namespace zomirel::resampler_fp
