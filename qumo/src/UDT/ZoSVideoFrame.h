// One encoded video frame as the encoders hand it to the up streams and the
// packet joiner hands it, rebuilt, to the video jitter buffer.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

struct ZoSVideoFrame {
  // 0 and 8 are key frames; 17 marks a received SEI record.
  static bool IsKeyFrameType(uint32_t frame_type) { return frame_type == 0 || frame_type == 8; }

  uint32_t streamType = 0;  // 2 big, 3 small, 7 sub stream
  uint32_t frameKind = 0;   // 1..3 ordinary, 11..13 reference-picture selection
  uint32_t frameType = 0;
  ZoCopyOnWriteBuffer data;
  uint32_t rotation = 0;
  uint32_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint32_t pts = 0;  // ms
  uint32_t dts = 0;  // ms
  uint32_t firstPktSeq = 0;   // set on receipt
  uint64_t arrivalTimeMs = 0;  // set on receipt
  uint64_t pid = 0;            // set by the reference finder
  uint32_t codecId = 0;
};

}  // namespace zomirel
