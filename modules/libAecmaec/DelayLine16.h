// Fixed delay of interleaved 16-bit samples: the output is the input delayed
// by `length` samples (delay per channel x channels), carried across blocks
// by a history of up to 10,560 samples.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kDelayLine16Capacity = 10560;

struct DelayLine16 {
  int16_t history[kDelayLine16Capacity];  // the last `length` inputs, oldest first
  int32_t length;                         // delay in samples over all channels
  int32_t delaySamples;                   // delay per channel
  float delayMs;
  int32_t channels;
  int32_t sampleRate;
};

// Zeroes the history; the length stays.
void DelayLine16_Clear(DelayLine16* line);
// length = delaySamples x channels.
void DelayLine16_SetLength(DelayLine16* line);
// length = (int)(sampleRate x delayMs / 1000) x channels.
void DelayLine16_SetLengthMs(DelayLine16* line);
// Output = the input delayed by length samples; in and out may be the same
// buffer. With length 0 the input is copied. Lengths beyond the capacity
// are the caller's fault.
void DelayLine16_Process(DelayLine16* line, const int16_t* in, int32_t n, int16_t* out);

}  // namespace zomirel
