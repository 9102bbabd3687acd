/*
 * Keeps running byte and frame counts across Add calls and turns them into rates when a key frame
 * or a stretch of time closes them; the closing frame counts toward the next period.
 */
#include "videoencoder/ZoEncodedFrameRates.h"

namespace zomirel {

ZoEncodedFrameRates::Step ZoEncodedFrameRates::Add(bool keyFrame, size_t bytes, double nowMs) {
  Step step;
  if (keyFrame) {
    if (lastKeyMs_ > 0 && nowMs > lastKeyMs_) {
      step.hasGopKbps = true;
      step.gopKbps = static_cast<int64_t>(gopBytes_ * 8000.0 / (nowMs - lastKeyMs_) / 1024);
    }
    gopBytes_ = 0;
    lastKeyMs_ = nowMs;
    step.gopFrames = gopFrames_;
    gopFrames_ = 1;
  } else {
    ++gopFrames_;
  }
  gopBytes_ += bytes;
  if (lastFpsMs_ == 0) lastFpsMs_ = nowMs;
  if (nowMs - lastFpsMs_ > 1000) {
    step.hasFps = true;
    // Frames 40 ms apart close the stretch at 1040 ms with 26 counted, giving 26 * 1000 / 1040 =
    // 25.
    step.fps = static_cast<int64_t>(framesForFps_ * 1000.0 / (nowMs - lastFpsMs_));
    lastFpsMs_ = nowMs;
    framesForFps_ = 0;
  }
  ++framesForFps_;
  return step;
}

void ZoEncodedFrameRates::ResetTiming() {
  lastKeyMs_ = 0;
  lastFpsMs_ = 0;
  gopBytes_ = 0;
  framesForFps_ = 0;
}

void ZoEncodedFrameRates::Clear() {
  ResetTiming();
  gopFrames_ = 0;
}

}  // namespace zomirel
