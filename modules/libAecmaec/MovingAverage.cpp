/*
 * Keeps a sliding-window sum by adding each new value and subtracting the one it replaces, so the
 * cost per value does not depend on the length.
 */
#include "modules/libAecmaec/MovingAverage.h"

#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {

void MovingAverage_Reset(MovingAverage* avg) {
  std::memset(avg->ring, 0, sizeof(avg->ring));
  avg->index = 0;
  avg->sum = 0;
}

void MovingAverage_SetLength(MovingAverage* avg) {
  if (avg->length < 1 || avg->length > kMovingAverageMaxLength) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "MovingAverage_SetLength: length %d out of 1..%d\n",
                      avg->length, kMovingAverageMaxLength);
    avg->length = avg->length < 1 ? 1 : kMovingAverageMaxLength;
  }
  avg->invLength = static_cast<float>(1.0 / avg->length);
}

int32_t MovingAverage_Push(MovingAverage* avg, int16_t value) {
  // The old slot value must leave the sum before it is overwritten. At most 256 * 32768 = 8388608
  // in magnitude, the sum fits int32_t and converts to float exactly.
  avg->sum = avg->sum - avg->ring[avg->index] + value;
  avg->ring[avg->index] = value;
  avg->index = (avg->index + 1) % avg->length;
  return avg->sum;
}

void MovingAverage_Process(MovingAverage* avg, const int16_t* in, int32_t n, int16_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    int32_t sum = MovingAverage_Push(avg, in[i]);
    out[i] = static_cast<int16_t>(static_cast<float>(sum) * avg->invLength);
  }
}

}  // namespace zomirel
