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

struct EchoPostFilterState;

// New front end, or null with *error set (-1 canceller or post-filter,
// -8 suppressor); null at once for a null error pointer.
AecmaecInst* Aecmaec_Create(int32_t* error, int32_t mode);
int32_t Aecmaec_Free(AecmaecInst* inst);
// 0; -2 for a rate outside the lists; -3 for a null instance. Unchanged
// rates keep all state.
int32_t Aecmaec_Set_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture, int32_t out,
                                int32_t wide, int32_t delayMode);
// The same, always re-initialising.
int32_t Aecmaec_Init_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture, int32_t out,
                                 int32_t wide, int32_t delayMode);
// Far-end block of whole 10 ms steps; its result is the last chunk's.
int32_t Aecmaec_Process_Farend(AecmaecInst* inst, const int16_t* far, int16_t n);
// Near-end call of whole 20 ms frames (each run on its own); writes
// *outCount samples. -3 null pointers, -5 a length that is not whole 20 ms
// frames, -2 before the rates are set, -1 when the canceller reports a
// delay outside 0..500 ms (the step is still processed and output written).
int32_t Aecmaec_Process(AecmaecInst* inst, const int16_t* near, int16_t n, int16_t* out,
                        int32_t* outCount, int16_t delayMs, int32_t* voiceFlag, int32_t aecOn,
                        int32_t nsOn);
int32_t Aecmaec_Reset(AecmaecInst* inst);
int32_t Aecmaec_Set_AecMode(AecmaecInst* inst, int32_t mode);

// Setters and getters: -3 for a null instance.
void Aecmaec_Set_ExternalRef(AecmaecInst* inst, const int16_t* ref);
int32_t Aecmaec_Set_NsMode(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsModeRaw(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsLevel(AecmaecInst* inst, int32_t value);
// Values outside 0..4 are ignored (result 0).
int32_t Aecmaec_Set_NsSubMode(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Set_NsSubModeRaw(AecmaecInst* inst, int32_t value);
int32_t Aecmaec_Get_NsSubMode(AecmaecInst* inst, int32_t* out);
int32_t Aecmaec_Get_NsLevel(AecmaecInst* inst, int32_t* out);
int32_t Aecmaec_Set_NsMaxGainDb(AecmaecInst* inst, float db);
// 0 unless the instance is null; a suppressor model that fails to load is
// logged.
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
void Aecmaec_ClearBuffer(AecmaecInst* inst, void* bytes, int32_t count);
int32_t Aecmaec_Stub();
// The post-filter's onset hold: 10 calls from a rise of activity.
int32_t Aecmaec_UpdateHangover(EchoPostFilterState* pf, int32_t activity);

}  // namespace zomirel
