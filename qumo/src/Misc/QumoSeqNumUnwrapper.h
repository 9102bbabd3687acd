// Turns numbers that wrap inside a fixed range (32-bit packet numbers and
// time stamps, the 16-bit frame indices of reference-picture selection) into
// 64-bit values that keep counting across the wrap. A plain value embedded in
// its user: no lock; the user configures it by writing the fields, and resets
// it by clearing `has_last`.
#pragma once

#include <cstdint>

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

}  // namespace zomirel
