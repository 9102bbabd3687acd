/*
 * Unwraps by the shorter way round: the distance from the previous input is compared with half the
 * period, and the signed step is added to the last result. Each accepted value becomes the
 * reference for the next, so calls must come in arrival order.
 */
#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

QumoSeqNumUnwrapper QumoSeqNumUnwrapper::ForSequenceNumbers() {
  QumoSeqNumUnwrapper u;
  u.min_wrap = 0;
  u.max_wrap = 4294967295ULL;
  u.period = 4294967296ULL;
  u.half_period = 2147483648ULL;
  return u;
}

QumoSeqNumUnwrapper QumoSeqNumUnwrapper::ForFrameIndices() {
  QumoSeqNumUnwrapper u;
  u.min_wrap = 256;
  u.max_wrap = 65535;
  u.period = 65280;
  u.half_period = 32640;
  return u;
}

uint64_t QumoSeqNumUnwrapper::Unwrap(uint64_t value) {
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
    // Adds the start of the previous epoch: with period 65280 and last_unwrapped 130560, an offset
    // of 44 gives 44 + 65280 + 130560 = 195884.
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
      // A large drop is a forward wrap: for frame indices, offset 65279 followed by 0 gives
      // last_unwrapped + 65280 − 65279, one step on.
      u = last_unwrapped + period - n;
    }
  }
  // Underflow is only logged; the result, taken modulo 2^64, is still stored and returned.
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
