// Echo-presence front end of the auxiliary delay estimator: runs the
// fingerprint matcher on a far and a near block and measures how long the
// far end's echo is present in a loud near end (echoMs) and how long the
// far end is active (activeMs).
//
// Use: allocate on the heap (the state is large), write echoFarRate and
// echoNearRate, then AecmAuxEcho_Init, AecmAuxEcho_Reset, and one
// AecmAuxEcho_Process per pair of blocks of at most 1056 samples each. One
// thread at a time.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AecmAuxFilter.h"
#include "modules/libAecmaec/LevelActivity.h"

namespace zomirel {

struct AecmAuxEcho {
  AecmAuxFilter aux;  // matcher state; its dither adds -85 dB noise to the far end
  float echoMs;
  float activeMs;
  LevelActivity farActivity;
  int32_t echoFarRate;
  int32_t echoNearRate;
};

// Short-window configuration at the two rates; 0, or -1 when a rate is
// missing or cannot be analysed.
int32_t AecmAuxEcho_Init(AecmAuxEcho* st);
// Clears the matcher, both times and the far activity.
void AecmAuxEcho_Reset(AecmAuxEcho* st);
// One far and one near block: 1 when this call counted toward echoMs, 0
// when not, -1 (nothing changed) for a null block or a length outside
// 0..1056.
int32_t AecmAuxEcho_Process(AecmAuxEcho* st, const int16_t* far, int32_t nf, const int16_t* near, int32_t nn);

}  // namespace zomirel
