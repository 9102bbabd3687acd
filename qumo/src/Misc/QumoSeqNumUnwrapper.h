// Turns numbers that wrap inside a fixed range (32-bit packet numbers and
// time stamps, the 16-bit frame indices of reference-picture selection) into
// 64-bit values that keep counting across the wrap. A plain value embedded in
// its user: no lock; the user configures it by writing the fields, and resets
// it by clearing `has_last`. Header-only: the video jitter buffers, which
// the transport library builds on, unwrap their stamps with it too.
#pragma once

#include <cstdint>

#include "basic/utils/zog_logger.h"

namespace zomirel {

struct QumoSeqNumUnwrapper {
  uint64_t last_unwrapped = 0;
  // The previous input minus `min_wrap`.
  uint64_t last_value = 0;
  bool has_last = false;
  uint64_t min_wrap = 0;
  uint64_t max_wrap = 0;
  // max_wrap − min_wrap + 1; never 0.
  uint64_t period = 1;
  // Steps of at least this size are taken as a wrap.
  uint64_t half_period = 1;
  // The first value after a restart continues the previous epoch.
  bool keep_epoch = false;

  // 32-bit packet numbers and time stamps.
  static QumoSeqNumUnwrapper ForSequenceNumbers();
  // gopIndex × 256 + gopFrameIndex, gopIndex 1..255.
  static QumoSeqNumUnwrapper ForFrameIndices();

  // The unwrapped value; 0 (logged, nothing changed) for a value outside
  // [min_wrap, max_wrap]. The next value is unwrapped relative to this one,
  // even when this one was late.
  uint64_t Unwrap(uint64_t value);
};


inline QumoSeqNumUnwrapper QumoSeqNumUnwrapper::ForSequenceNumbers() {
  QumoSeqNumUnwrapper u;
  u.min_wrap = 0;
  u.max_wrap = 4294967295ULL;
  u.period = 4294967296ULL;
  u.half_period = 2147483648ULL;
  return u;
}

inline QumoSeqNumUnwrapper QumoSeqNumUnwrapper::ForFrameIndices() {
  QumoSeqNumUnwrapper u;
  u.min_wrap = 256;
  u.max_wrap = 65535;
  u.period = 65280;
  u.half_period = 32640;
  return u;
}

inline uint64_t QumoSeqNumUnwrapper::Unwrap(uint64_t value) {
  if (value < min_wrap || value > max_wrap || period == 0) {
    ZOC_LOGE("value is out of range. value=%llu, min_wrap=%llu, max_wrap=%llu",
             static_cast<unsigned long long>(value), static_cast<unsigned long long>(min_wrap),
             static_cast<unsigned long long>(max_wrap));
    return 0;
  }
  const uint64_t v = value - min_wrap;
  if (!has_last) {
    has_last = true;
    last_value = v;
    // One period above the raw offset, so a step back right after the start
    // stays positive.
    uint64_t u = v + period;
    if (keep_epoch) u += last_unwrapped - (last_unwrapped % period);
    last_unwrapped = u;
    return u;
  }
  uint64_t u = 0;
  bool underflow = false;
  if (v >= last_value) {
    const uint64_t d = v - last_value;
    if (d < half_period) {
      u = last_unwrapped + d;
    } else {
      // A late value from before the wrap.
      underflow = last_unwrapped < period - d;
      u = last_unwrapped - (period - d);
    }
  } else {
    const uint64_t n = last_value - v;
    if (n < half_period) {
      underflow = last_unwrapped < n;
      u = last_unwrapped - n;
    } else {
      u = last_unwrapped + period - n;
    }
  }
  if (underflow) {
    ZOC_LOGE("unwrap error! last_value=%u, last_unwrapped=%llu, value=%u",
             static_cast<unsigned>(last_value), static_cast<unsigned long long>(last_unwrapped),
             static_cast<unsigned>(v));
  }
  last_value = v;
  last_unwrapped = u;
  return u;
}

}  // namespace zomirel
