// What the encoders over the compression session measure from the frames
// they deliver: the bitrate of each GOP a key frame closes (from the time
// between the two key frames) and the frame rate over each stretch of more
// than a second. Times are UTC milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

class ZoEncodedFrameRates {
 public:
  struct Step {
    int64_t gopFrames = 0;  // with a key frame: the frames of the GOP it closed
    bool hasGopKbps = false;
    int64_t gopKbps = 0;
    bool hasFps = false;
    int64_t fps = 0;
  };

  Step Add(bool keyFrame, size_t bytes, double nowMs);
  // Forgets the times and the bytes (a stop); the GOP's frame count stays.
  void ResetTiming();
  // Forgets everything (a new start).
  void Clear();

 private:
  double lastKeyMs_ = 0;
  double lastFpsMs_ = 0;
  uint64_t gopBytes_ = 0;
  uint32_t framesForFps_ = 0;
  int64_t gopFrames_ = 0;
};

}  // namespace zomirel
