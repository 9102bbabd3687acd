// The 32-bit delay line with a history of at most 40 values: the gain
// control limiter's look-ahead (its length is never set there, so it passes
// frames through unchanged).
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kDelayLine32Capacity = 40;

struct DelayLine32 {
  int32_t history[kDelayLine32Capacity];  // the last `length` inputs, oldest first
  int32_t length;                         // delay in values over all channels
  int32_t delaySamples;                   // delay per channel
  float delayMs;
  int32_t channels;
  int32_t sampleRate;
};

// The limiter's name for its delay-line state.
using AgcLimiterDelay = DelayLine32;

// Zeroes the history; the length stays.
void AgcLimiter_ClearDelay(DelayLine32* line);
// length = delaySamples x channels.
void AgcLimiter_SetDelayLength(DelayLine32* line);
// length = (int)(sampleRate x delayMs / 1000) x channels.
void DelayLine32_SetLengthMs(DelayLine32* line);
// Output = the input delayed by length values; in and out may be the same
// buffer. With length 0 the input is copied.
void AgcLimiter_DelayLine(DelayLine32* line, const int32_t* in, int32_t n, int32_t* out);

}  // namespace zomirel
