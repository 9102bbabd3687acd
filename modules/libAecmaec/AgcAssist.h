// Per-frame assist block of the gain control's core: whether the frame
// counts as active (held for 20 frames after an active one), the selector
// the caller reported, a level offset and four level adjustments that the
// core adds to its decisions while the input scale has jumped.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kAgcAssistHoldFrames = 20;

struct AgcAssist {
  int32_t lastVad;       // last decision given with selector 0
  int32_t holdFrames;    // frames the active state is still held
  float referenceRatio;  // what the jump test compares with
  int32_t jumpFlag;
  float offsetDb;     // 0, 2 or 3
  float adjustDb[4];  // -3, -4, -10, 200 while jumpFlag is 1
  float inputScale;
  float inputScaleCap;
  float inputScaleStep;
  int32_t active;
  int32_t kind;
  int32_t frozen;  // selector of the last update; non-zero freezes the core
  int32_t activeOut;
  int32_t kindOut;
  int32_t frozenOut;
};

// Selector 0 takes vad as the frame's decision; other selectors reuse the
// last selector-0 decision.
void AgcAssist_Update(AgcAssist* state, int32_t selector, int32_t vad);
// Fires when value rose above referenceRatio by more than 0.15 (flag 1) or
// 0.4 (other flags), once the input scale has stopped rising.
void AgcAssist_CheckJump(AgcAssist* state, int32_t flag, float value);
// Offset and adjustments for the input-scale setting; a setting of 0 or
// less clears them and the published copies.
void AgcAssist_Apply(AgcAssist* state, int32_t setting);
float AgcAssist_OffsetDb(int32_t frozen, int32_t setting);

}  // namespace zomirel
