/*
 * Binds the shared delay-line step to 16-bit samples; the setters turn a per-channel delay into
 * the total length that Process passes on.
 */
#include "modules/libAecmaec/DelayLine16.h"

#include <cstring>

#include "modules/libAecmaec/DelayLineCore.h"

namespace zomirel {

void DelayLine16_Clear(DelayLine16* line) { std::memset(line->history, 0, sizeof(line->history)); }

void DelayLine16_SetLength(DelayLine16* line) { line->length = line->delaySamples * line->channels; }

void DelayLine16_SetLengthMs(DelayLine16* line) {
  // Truncating before the multiply keeps the length a whole number of frames: 0.1 ms at 16000 Hz
  // gives 1 per channel, not 1.6.
  line->length = static_cast<int32_t>(line->sampleRate * line->delayMs / 1000.0f) * line->channels;
}

void DelayLine16_Process(DelayLine16* line, const int16_t* in, int32_t n, int16_t* out) {
  DelayLineStep<int16_t, kDelayLine16Capacity>(line->history, line->length, in, n, out);
}

}  // namespace zomirel
