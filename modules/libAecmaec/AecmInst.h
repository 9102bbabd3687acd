// The echo canceller's entry, with the calling convention of a mobile
// echo canceller: 0 or -1 from every call and the reason kept as the
// instance's last error. The front end buffers the loudspeaker signal with
// Aecm_BufferFarend and runs Aecm_Process on every 10 ms of microphone
// signal; at a 32000 Hz noise-suppressor rate the near end is split into
// bands and only the low band goes through the canceller.
#pragma once

#include <cstdint>

namespace zomirel {

struct AecmCore;
struct AecmaecInst;
struct RingBuffer;

constexpr int32_t kAecmErrorUnspecified = 12000;
constexpr int32_t kAecmErrorNotInitialised = 12002;
constexpr int32_t kAecmErrorNullPointer = 12003;
constexpr int32_t kAecmErrorBadParameter = 12004;
constexpr int32_t kAecmWarningBadParameter = 12100;
constexpr int16_t kAecmInitMarker = 42;
constexpr int32_t kAecmFarBufferSamples = 4000;
constexpr int32_t kAecmMaxSoundCardDelayMs = 500;

struct AecmInst {
  int32_t sampleRate;
  int16_t lastFarFrame[2][80];
  int16_t initMarker;
  RingBuffer* farBuffer;
  int32_t lastError;
  AecmCore* core;
};

// Every call returns 0 or -1. A refusal logs one line, stores its code as
// the instance's last error (when there is an instance) and changes nothing
// else; output arguments are left as they were.

// Writes the new instance to *out (null on failure). mode 0: 300 blocks of
// delay history, any other value 500.
int32_t Aecm_Create(AecmInst** out, int32_t mode);
int32_t Aecm_Free(AecmInst* inst);
// Rates 8000 and 16000 (else 12004); restarts the core and empties the
// far-end buffer.
int32_t Aecm_Init(AecmInst* inst, int32_t rate);
// 80 or 160 samples. Refused: null samples (12003), not initialised
// (12002), another count (12004). 0 when all samples were stored, -1 when
// the buffer had less room (the excess is dropped).
int32_t Aecm_BufferFarend(AecmInst* inst, const int16_t* far, int16_t count);
// Drops 80 or 160 buffered samples; -1 also when fewer were buffered.
int32_t Aecm_DiscardFarend(AecmInst* inst, int16_t count);
// The last error or warning code; -1 for a null instance.
int32_t Aecm_GetErrorCode(const AecmInst* inst);
int32_t Aecm_ResetDelayEstimator(AecmInst* inst);
// One 10 ms frame: `count` is 80 or 160 canceller samples; near end,
// output and echo output hold 10 ms at the context's noise-suppressor rate,
// the reference output `count` samples at the canceller rate. Echo and
// reference outputs may be null. The delay (the echo's, as the caller
// knows it; 0 when it does not) is where delay finding starts until it has
// found one of its own. Refused before anything is written: null near end
// or output (12003), not initialised (12002), a count other than 80 or 160
// or a rate pairing without a band split (12004). A delay outside 0..500 ms
// is a warning (12100, one log line): the frame is processed and written as
// with 0 and the result is -1 (the front end refuses such a delay itself).
int32_t Aecm_Process(AecmaecInst* ctx, const int16_t* near, int16_t* output, int16_t count, int16_t delay_ms,
                     int16_t* echo, int16_t* reference);

}  // namespace zomirel
