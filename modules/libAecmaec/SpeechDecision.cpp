#include "modules/libAecmaec/SpeechDecision.h"

#include <algorithm>

namespace zomirel {
namespace {
constexpr int32_t kHangoverFrames = 11;
constexpr float kLoudFrameDb = -22.0f;
constexpr float kHangoverFloorDb = -54.0f;
}  // namespace

int32_t SpeechDecision_Basic(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                             float second_half_db, float frame_db) {
  if (speech_flag == nullptr || hangover == nullptr) return 0;
  const float a = first_half_db;
  const float b = second_half_db;
  float t = floor_db + (*speech_flag == 1 ? 1.672f : 8.35f);
  if (floor_db < -42.0f) t += a >= b ? 0.9f : 0.7f;
  if (b > a) t -= 0.37f;
  t = std::clamp(t, -50.0f, -15.0f);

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

}  // namespace zomirel
