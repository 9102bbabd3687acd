/*
 * Decides frame by frame whether a signal is speech, by comparing its level in dB with a threshold
 * derived from the noise floor. A frame above the threshold refills a hangover counter, and
 * quieter frames after it may still count as speech while the counter runs down. The caller owns
 * the flag and counter and must pass the same ones on successive calls, since the flag also
 * selects the next threshold. The variants differ in their extra conditions for accepting a frame;
 * the extended one wraps the simple one with onset detection and a hold time.
 */
#include "modules/libAecmaec/SpeechDecision.h"

#include <algorithm>

namespace zomirel {
namespace {
constexpr int32_t kHangoverFrames = 11;
constexpr float kLoudFrameDb = -22.0f;
constexpr float kHangoverFloorDb = -54.0f;
constexpr int32_t kLongHangoverFrames = 100;
constexpr int32_t kOnsetCalls = 2;
// 200 ms at 20 ms per call: the hold covers the onset call and the nine after it, as the time is
// reduced before it is tested.
constexpr int32_t kOnsetHoldMs = 200;
constexpr int32_t kCallMs = 20;

// Threshold over the floor, shifted for low floors and a rising frame,
// limited to -50..-15 dB.
float StrictThreshold(int32_t speech_flag, float floor_db, float a, float b) {
  // The lower offset after speech gives hysteresis. For a floor of -50 dB, no previous speech and
  // a rising frame: -50 + 18 + 0.7 - 0.37 = -31.67.
  float t = floor_db + (speech_flag == 1 ? 14.0f : 18.0f);
  if (floor_db < -42.0f) t += a >= b ? 0.9f : 0.7f;
  if (b > a) t -= 0.37f;
  return std::clamp(t, -50.0f, -15.0f);
}

// After speech the threshold drops to -54 dB and climbs back to t over
// `frames` quiet frames; frames above it (and above floor - 1 dB) still
// count as speech.
int32_t HangoverRamp(int32_t* hangover, float t, int32_t frames, float floor_db, float a, float b,
                     float frame_db) {
  if (*hangover < 1) return 0;
  --*hangover;
  if (*hangover == 0) return 0;
  // With t = -32, frames = 11 and a counter just lowered to 10, r = 10 x (-22 / 11) - 32 = -52; at
  // 1 it is -34. The step to 0 ends the hangover, so 11 allows ten extra frames.
  float r = static_cast<float>(*hangover) * ((kHangoverFloorDb - t) / static_cast<float>(frames)) + t;
  if (b > a) {
    r -= 0.17f;
    if (b > a + 0.35f) r -= 0.67f;
  }
  if (r >= frame_db) return 0;
  return frame_db > floor_db - 1.0f ? 1 : 0;
}

}  // namespace

// The flag records the direct decision alone: a frame passed by the hangover returns 1 but leaves
// the flag 0, so the next threshold uses the higher offset.
int32_t SpeechDecision_Basic(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                             float second_half_db, float frame_db) {
  if (speech_flag == nullptr || hangover == nullptr) return 0;
  const float a = first_half_db;
  const float b = second_half_db;
  float t = floor_db + (*speech_flag == 1 ? 1.672f : 8.35f);
  if (floor_db < -42.0f) t += a >= b ? 0.9f : 0.7f;
  if (b > a) t -= 0.37f;
  t = std::clamp(t, -50.0f, -15.0f);

  // The loud limit matters for high floors: at -16 dB the threshold is clamped to -15, yet a frame
  // at -20 still counts.
  const int32_t speech = (frame_db >= kLoudFrameDb || frame_db > t) ? 1 : 0;
  *speech_flag = speech;
  if (speech == 1) {
    *hangover = kHangoverFrames;
    return 1;
  }
  if (*hangover < 1) return 0;
  --*hangover;
  if (*hangover == 0) return 0;
  const float h = static_cast<float>(*hangover);
  // Right after speech the threshold sits near -54 dB and climbs back to t.
  float t2 = h * (kHangoverFloorDb - t) / static_cast<float>(kHangoverFrames) + t;
  if (b > a) {
    t2 -= 0.17f;
    if (b > a + 0.35f) t2 -= 0.67f;
  }
  return (frame_db > t2 && frame_db > floor_db - 1.0f) ? 1 : 0;
}

int32_t SpeechDecision_Simple(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                              float second_half_db, float frame_db, float x, float recent_max_db, float y) {
  if (speech_flag == nullptr || hangover == nullptr) return 0;
  const float a = first_half_db;
  const float b = second_half_db;
  const float t = StrictThreshold(*speech_flag, floor_db, a, b);
  float l = -17.0f;
  if (x < -14.0f) {
    l = -26.0f;
  } else if (x > -14.0f && x < -9.0f) {
    // For x = -12 the limit is 1.5 x -12 - 5 = -23 dB.
    l = 1.5f * x - 5.0f;
  }
  const bool quiet = x - 14.0f > frame_db || t >= frame_db || l > frame_db;
  if (!quiet) {
    // A loud frame alone does not start speech: it needs more than 50 hangover frames left, a
    // nonzero y or a set flag. Otherwise the flag stays as it is and the ramp decides.
    if (*hangover > 50 || y != 0.0f || *speech_flag == 1) {
      *speech_flag = 1;
      *hangover = kLongHangoverFrames;
      return 1;
    }
  } else {
    *speech_flag = 0;
    // A quiet frame can still restart the full hangover when the recent maximum is high enough and
    // y is nonzero.
    if (recent_max_db >= -16.0f && recent_max_db > t && recent_max_db > x - 13.0f && y != 0.0f) {
      *speech_flag = 1;
      *hangover = kLongHangoverFrames;
      return 1;
    }
  }
  return HangoverRamp(hangover, t, kLongHangoverFrames, floor_db, a, b, frame_db);
}

int32_t SpeechDecision_C(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                         float second_half_db, float frame_db, float x, float z) {
  if (speech_flag == nullptr || hangover == nullptr) return 0;
  const float a = first_half_db;
  const float b = second_half_db;
  const float t = StrictThreshold(*speech_flag, floor_db, a, b);
  if (frame_db >= x - 11.0f && frame_db >= -15.0f && frame_db > t) {
    // With no hangover, no set flag and z at most 1.2, the frame is rejected before any state
    // changes.
    if (*hangover < 1 && z <= 1.2f && *speech_flag != 1) return 0;
    *speech_flag = 1;
    *hangover = kHangoverFrames;
    return 1;
  }
  *speech_flag = 0;
  return HangoverRamp(hangover, t, kHangoverFrames, floor_db, a, b, frame_db);
}

// state needs four entries: consecutive rising calls, calls since the last speech, an onset mark
// for this call, and the result.
int32_t SpeechDecision_Extended(int32_t* state, int32_t* hold_ms, int32_t* speech_flag, int32_t* hangover,
                                float floor_db, float first_half_db, float second_half_db, float frame_db,
                                float x, float recent_max_db, float y) {
  if (state == nullptr || hold_ms == nullptr || speech_flag == nullptr || hangover == nullptr) return 0;
  if (*hold_ms > 0) *hold_ms = std::max(0, *hold_ms - kCallMs);
  // Computed before the simple decision runs, because that call may change the flag this threshold
  // depends on.
  const float t = StrictThreshold(*speech_flag, floor_db, first_half_db, second_half_db);
  if (second_half_db > first_half_db + 0.3f && frame_db > t + 3.5f) {
    ++state[0];
  } else {
    state[0] = 0;
  }
  state[2] = 0;
  if (state[0] >= kOnsetCalls) {
    state[0] = 0;
    state[2] = 1;
    *hold_ms = kOnsetHoldMs;
  }
  int32_t speech = SpeechDecision_Simple(speech_flag, hangover, floor_db, first_half_db, second_half_db,
                                         frame_db, x, recent_max_db, y);
  // The hold overrides the result but not the flag or the hangover, so later thresholds are
  // unaffected by it.
  if (speech == 0 && *hold_ms > 0) speech = 1;
  state[1] = speech == 0 ? state[1] + 1 : 0;
  state[3] = speech;
  return speech;
}

}  // namespace zomirel
