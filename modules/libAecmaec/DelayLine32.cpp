/*
 * Binds the shared delay-line step to 32-bit values; the setters compute the total length that
 * AgcLimiter_DelayLine passes on.
 */
#include "modules/libAecmaec/DelayLine32.h"

#include <cstring>

#include "modules/libAecmaec/DelayLineCore.h"

namespace zomirel {

void AgcLimiter_ClearDelay(DelayLine32* line) { std::memset(line->history, 0, sizeof(line->history)); }

void AgcLimiter_SetDelayLength(DelayLine32* line) { line->length = line->delaySamples * line->channels; }

void DelayLine32_SetLengthMs(DelayLine32* line) {
  line->length = static_cast<int32_t>(line->sampleRate * line->delayMs / 1000.0f) * line->channels;
}

// 20 samples on 2 channels fill the 40-value history exactly; the shared step asserts that the
// length goes no higher.
void AgcLimiter_DelayLine(DelayLine32* line, const int32_t* in, int32_t n, int32_t* out) {
  DelayLineStep<int32_t, kDelayLine32Capacity>(line->history, line->length, in, n, out);
}

}  // namespace zomirel
