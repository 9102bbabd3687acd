// Running sum of the last `length` 16-bit values in a ring, for means over
// a sliding window. Owned by value; synchronous and allocation-free.
//
// Use: write `length` (1..256), MovingAverage_SetLength, MovingAverage_Reset.
// A new length needs both again, or the old ring contents would still be
// subtracted.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kMovingAverageMaxLength = 256;

struct MovingAverage {
  int16_t ring[kMovingAverageMaxLength];
  int32_t index;  // slot of the next (oldest) value
  int32_t sum;
  float invLength;
  int32_t length;  // written by the user
};

// Zeroes ring, index and sum.
void MovingAverage_Reset(MovingAverage* avg);
// invLength = 1 / length (divided in double); a length outside 1..256 is
// clamped into that range and logged, since the ring would overflow.
void MovingAverage_SetLength(MovingAverage* avg);
// Replaces the oldest value; returns the new sum (not the mean).
int32_t MovingAverage_Push(MovingAverage* avg, int16_t value);
// Pushes each input; out[i] = trunc(sum x invLength). Nothing for n < 1.
void MovingAverage_Process(MovingAverage* avg, const int16_t* in, int32_t n, int16_t* out);

}  // namespace zomirel
