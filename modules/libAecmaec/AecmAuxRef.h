// Reference front end of the auxiliary delay estimator: the delay of a
// signal against a reference that runs through a 105,600-sample delay line
// with a fixed pre-delay. The reference is either the signal's own earlier
// samples (AecmAuxRef_ProcessSelf finds repetitions of the input in itself)
// or samples the caller pushes. Reports a match quality and the delay
// including the pre-delay.
//
// Use: allocate on the heap (the state is large), write refRate, preDelayMs
// and refMaxDelayMs, then AecmAuxRef_Init, AecmAuxRef_Reset, and one process
// call per block of at most 1056 samples. One thread at a time.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AecmAuxFilter.h"
#include "modules/libAecmaec/SampleBuffer16.h"

namespace zomirel {

struct AecmAuxRef {
  AecmAuxFilter aux;  // matcher state; its dither adds -60 dB noise
  SampleBuffer16 refLine;
  float refDelayMs;
  int32_t refHoldCount;
  int32_t refRate;
  int32_t preDelayMs;
  int32_t refMaxDelayMs;
};

// 0, or -1 when the rate cannot be analysed or the pre-delay does not fit
// the line.
int32_t AecmAuxRef_Init(AecmAuxRef* st);
void AecmAuxRef_Reset(AecmAuxRef* st);
// Delay of `in` against its own samples of the pre-delay earlier; returns
// the candidate flag (-1 for a block longer than 1056 samples).
int32_t AecmAuxRef_ProcessSelf(AecmAuxRef* st, const int16_t* in, int32_t n, float* quality, float* delay);
// Delay of `in` (dithered in place) against the pushed reference; -1 for a
// block longer than 1056 samples, else 0.
int32_t AecmAuxRef_Process(AecmAuxRef* st, int16_t* in, int32_t n, float* quality, float* delay);
void AecmAuxRef_PushReference(AecmAuxRef* st, const int16_t* samples, int32_t n);
// One step of the reference matcher; returns candidateValid.
int32_t AecmAuxRef_Update(AecmAuxRef* st, const int16_t* far, int32_t nf, const int16_t* near, int32_t nn);
// 1 when the near window matches the given far words (maxLag + len of them)
// closely enough at some offset while the far end was recently loud.
int32_t AecmAuxRef_Matches(const AecmAuxRef* st, const uint32_t* fingerprints);

}  // namespace zomirel
