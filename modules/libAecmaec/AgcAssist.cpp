/*
 * Tracks per-frame activity and level jumps, then turns them into an offset and adjustments for
 * the gain control. AgcAssist_Apply reads the selector and activity left by AgcAssist_Update and
 * the flag left by AgcAssist_CheckJump, so both must run before it for the current frame to count.
 */
#include "modules/libAecmaec/AgcAssist.h"

namespace zomirel {

void AgcAssist_Update(AgcAssist* state, int32_t selector, int32_t vad) {
  bool active_now;
  if (selector == 0) {
    state->lastVad = vad;
    active_now = vad == 1;
  } else {
    // With lastVad at 1, each such frame refills the hold, so the active state does not run out
    // until a selector-0 frame reports otherwise.
    active_now = state->lastVad == 1;
  }
  if (active_now) {
    state->active = 1;
    state->holdFrames = kAgcAssistHoldFrames;
  } else if (state->holdFrames > 0) {
    const int32_t before = state->holdFrames--;
    // The count going from 1 to 0 ends the state: after an active frame, 19 inactive ones stay
    // active and the 20th does not.
    state->active = before > 1 ? 1 : 0;
  } else {
    state->active = 0;
  }
  state->frozen = selector;
  if (selector == 2) {
    state->kind = 2;
  } else {
    state->kind = state->active == 1 ? 0 : selector;
  }
}

void AgcAssist_CheckJump(AgcAssist* state, int32_t flag, float value) {
  if (state->inputScaleCap > state->inputScale) {
    state->jumpFlag = 0;
    return;
  }
  const float d = value - state->referenceRatio;
  const double limit = flag == 1 ? 0.15 : 0.4;
  state->jumpFlag = static_cast<double>(d) > limit ? 1 : 0;
}

float AgcAssist_OffsetDb(int32_t frozen, int32_t setting) {
  if (setting == 2) return frozen != 0 ? 3.0f : 2.0f;
  if (setting == 1) return frozen != 0 ? 3.0f : 0.0f;
  return 0.0f;
}

void AgcAssist_Apply(AgcAssist* state, int32_t setting) {
  state->offsetDb = AgcAssist_OffsetDb(state->frozen, setting);
  if (setting <= 0) {
    for (float& a : state->adjustDb) a = 0.0f;
    // Only the published copies are cleared; the working fields survive, so a later positive
    // setting publishes them again.
    state->activeOut = state->kindOut = state->frozenOut = 0;
    return;
  }
  static constexpr float kJumpAdjust[4] = {-3.0f, -4.0f, -10.0f, 200.0f};
  for (int i = 0; i < 4; ++i) state->adjustDb[i] = state->jumpFlag == 1 ? kJumpAdjust[i] : 0.0f;
  state->activeOut = state->active;
  state->kindOut = state->kind;
  state->frozenOut = state->frozen;
}

}  // namespace zomirel
