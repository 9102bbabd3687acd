/*
 * Cuts a sample stream into overlapping windowed frames and adds processed frames back together.
 * Analysis carries old input in history, synthesis carries the second half of the last frame in
 * overlap, and neither touches the other's buffer. The caller fills in length, hop and type before
 * Init.
 */
#include "modules/libAecmaec/FrameWindow.h"

#include <cmath>
#include <cstring>

namespace zomirel {

void FrameWindow_Reset(FrameWindow* w) {
  std::memset(w->history, 0, sizeof(w->history));
  std::memset(w->overlap, 0, sizeof(w->overlap));
}

void FrameWindow_Init(FrameWindow* w) {
  // A length of 1 would divide by zero below; on this return the window keeps its old contents.
  if (w->type != kFrameWindowHann || w->length < 2) return;
  for (int32_t i = 0; i < w->length; ++i)
    w->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (w->length - 1)));
}

void FrameWindow_Analyze(FrameWindow* w, const int16_t* hop, float* frame) {
  const int32_t keep = w->length - w->hop;
  for (int32_t i = 0; i < keep; ++i) frame[i] = w->window[i] * static_cast<float>(w->history[i]);
  for (int32_t i = 0; i < w->hop; ++i) frame[keep + i] = w->window[keep + i] * static_cast<float>(hop[i]);
  // With length 8 and hop 2, keep is 6: four samples move down and the two new ones follow. If the
  // hop is at least as long as keep, its tail alone fills the history.
  if (keep > w->hop) {
    std::memmove(w->history, w->history + w->hop, sizeof(int16_t) * (keep - w->hop));
    std::memcpy(w->history + keep - w->hop, hop, sizeof(int16_t) * w->hop);
  } else {
    std::memcpy(w->history, hop + (w->hop - keep), sizeof(int16_t) * keep);
  }
}

void FrameWindow_Synthesize(FrameWindow* w, const float* frame, int16_t* out) {
  for (int32_t i = 0; i < w->hop; ++i) {
    float v = w->overlap[i] + frame[i];
    // Limiting comes before the cast because converting an out-of-range float to int16_t is
    // undefined; within range the cast truncates towards zero.
    if (v >= 32767.0f) {
      out[i] = 32767;
    } else if (v < -32768.0f) {
      out[i] = -32768;
    } else {
      out[i] = static_cast<int16_t>(v);
    }
    w->overlap[i] = frame[w->hop + i];
  }
}

}  // namespace zomirel
