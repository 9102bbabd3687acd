// The echo-cancellation and noise-suppression front end: the one entry the
// device layer calls with played (far-end) and captured (near-end) audio.
// It converts between the caller's rates and the canceller's and
// suppressor's, runs the near end in 10 ms steps through the canceller,
// decides from the canceller's echo estimate whether echo is present, hands
// that to the suppressor and delivers the result at the output rate.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AecmaecInst.h"

namespace zomirel {

// Largest near-end call: 20 ms at the highest capture rate.
constexpr int32_t kAecmaecMaxCall = 3840;

// Results. Every refusal logs one line and changes nothing; output
// arguments are then left as they were.
constexpr int32_t kAecmaecOk = 0;
constexpr int32_t kAecmaecErrorFailed = -1;        // a sub-step failed, or a delay outside 0..500 ms
constexpr int32_t kAecmaecErrorRate = -2;          // unsupported rate, or the rates are not set yet
constexpr int32_t kAecmaecErrorNull = -3;          // null instance or pointer
constexpr int32_t kAecmaecErrorValue = -4;         // a number outside what the setter can hold
constexpr int32_t kAecmaecErrorLength = -5;        // not a positive whole number of steps, or too long
constexpr int32_t kAecmaecErrorInternalRate = -6;  // the canceller runs at neither 8000 nor 16000 Hz
constexpr int32_t kAecmaecErrorSuppressor = -8;    // creating the noise suppressor failed
constexpr int32_t kAecmaecErrorSelector = -9;      // unsupported selector

struct EchoPostFilterState;

// New front end, or null with *error set (-1 canceller or post-filter,
// -8 suppressor); null at once for a null error pointer. Any mode: 0 keeps
// 300 blocks of delay history, others 500.
AecmaecInst* Aecmaec_Create(int32_t* error, int32_t mode);
// 0; -3 for null; -1 when the canceller or post-filter reported a failure
// (the instance is freed all the same).
int32_t Aecmaec_Free(AecmaecInst* inst);
// 0; -2 for a rate outside the lists (play and capture 8000 .. 192000 in
// the usual steps, out 8000 .. 48000); -3 for a null instance. Unchanged
// rates keep all state; new ones re-initialise canceller, post-filter,
// suppressor, resamplers and the echo decision.
int32_t Aecmaec_Set_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture, int32_t out,
                                int32_t wide, int32_t delayMode);
// The same, always re-initialising.
int32_t Aecmaec_Init_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture, int32_t out,
                                 int32_t wide, int32_t delayMode);
// Buffers a far-end block of whole 10 ms steps at the play rate for the
// canceller. -3 null pointers, -2 before the rates are set, -5 a length
// that is not whole 10 ms steps (or, resampled, longer than 3840 samples),
// -1 less than one canceller chunk; otherwise the result of the last
// chunk: 0, or -1 when the canceller's buffer (250 ms at 16 kHz) overflowed
// and the excess was dropped.
int32_t Aecmaec_Process_Farend(AecmaecInst* inst, const int16_t* far, int16_t n);
// Near-end call of whole 20 ms frames (each run on its own, at most 3840
// samples); on success writes *outCount samples at the output rate into
// `out` and, when the suppressor ran and `voiceFlag` is not null, its
// voice decision. Refused before anything is written or processed: -5 a
// length that is not whole 20 ms frames, -3 null near end, output or count
// pointer, -2 before the rates are set, -1 with AEC on (aecOn 1) a delay
// outside 0..500 ms. `out` may be `near`. `delayMs` is the echo delay as
// the caller knows it (0 when it does not): the canceller starts from it
// until it has found the delay itself.
int32_t Aecmaec_Process(AecmaecInst* inst, const int16_t* near, int16_t n, int16_t* out,
                        int32_t* outCount, int16_t delayMs, int32_t* voiceFlag, int32_t aecOn,
                        int32_t nsOn);
// Restarts delay finding, post-filter learning and the suppressor; 0 or -3.
int32_t Aecmaec_Reset(AecmaecInst* inst);
// 0 normal, 1 canceller runs but its output is unused, 2 attenuated
// reference; 0 or -3.
int32_t Aecmaec_Set_AecMode(AecmaecInst* inst, int32_t mode);

// Setters and getters: -3 (and one log line) for a null instance or
// pointer; the suppressor's own result otherwise. Getters write *out only
// on success (Aecmaec_Get_Info writes -1 first).
void Aecmaec_Set_ExternalRef(AecmaecInst* inst, const int16_t* ref);
int32_t Aecmaec_Set_NsMode(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsModeRaw(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsLevel(AecmaecInst* inst, int32_t value);
// Values outside 0..4 are ignored (result 0).
int32_t Aecmaec_Set_NsSubMode(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsSubModeRaw(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Get_NsSubMode(AecmaecInst* inst, int32_t* out);
int32_t Aecmaec_Get_NsLevel(AecmaecInst* inst, int32_t* out);
// -4 for NaN, an infinity or a value whose integer part does not fit 32
// bits; otherwise stored truncated and handed to the suppressor.
int32_t Aecmaec_Set_NsMaxGainDb(AecmaecInst* inst, float db);
// 0 unless the instance is null; a suppressor model that fails to load is
// logged. `path` may be null.
int32_t Aecmaec_Set_RnnMode(AecmaecInst* inst, int32_t mode, const char* path);
int32_t Aecmaec_Get_RnnMode(AecmaecInst* inst);
int32_t Aecmaec_Set_NsStartupMode(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsAuxFlag(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_HowlMode(AecmaecInst* inst, int32_t value);
// The canceller's applied far-end delay in 64-sample blocks.
int32_t Aecmaec_Get_EchoDelay(AecmaecInst* inst, int32_t* out);
// Selector 0: the echo delay; 1: an unset value (0); others -9.
int32_t Aecmaec_Get_Info(AecmaecInst* inst, int32_t selector, int32_t* out);
int32_t Aecmaec_Set_InfoValue(AecmaecInst* inst, int32_t value);
// Zeroes `count` bytes; nothing (but a log line) for null pointers or a
// negative count.
void Aecmaec_ClearBuffer(AecmaecInst* inst, void* bytes, int32_t count);
int32_t Aecmaec_Stub();
// The post-filter's onset hold: 10 calls from a rise of activity. Returns
// activity > 0; 0 for a null post-filter.
int32_t Aecmaec_UpdateHangover(EchoPostFilterState* pf, int32_t activity);

}  // namespace zomirel
