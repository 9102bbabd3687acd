// Framing of a stream into overlapping windowed frames (one frame per hop
// of new samples) and the matching overlap-add.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kFrameWindowMaxLength = 2048;
constexpr int32_t kFrameWindowHann = 0;

struct FrameWindow {
  int16_t history[kFrameWindowMaxLength];  // the last length - hop input samples
  float overlap[kFrameWindowMaxLength - 1];  // synthesis only
  float window[kFrameWindowMaxLength];
  int32_t length;
  int32_t hop;
  int32_t type;  // 0 = Hann
};

// Zeroes history and overlap.
void FrameWindow_Reset(FrameWindow* w);
// Builds the window for `length` and `type`: Hann w[i] = 0.5 - 0.5 cos(2 pi i / (length - 1)).
void FrameWindow_Init(FrameWindow* w);
// frame[i] = window[i] x s[i], s being the history followed by the hop
// samples; the history then keeps the last length - hop samples of s.
void FrameWindow_Analyze(FrameWindow* w, const int16_t* hop, float* frame);
// Overlap-add of a frame of two hops: out[i] = saturated(overlap[i] +
// frame[i]) for i < hop, then overlap[i] = frame[hop + i].
void FrameWindow_Synthesize(FrameWindow* w, const float* frame, int16_t* out);

}  // namespace zomirel
