// A raw frame as a capturer produces it and the pre-processor, the preview
// and the encoders consume it. Every field is zero until set.
#pragma once

#include <cstdint>

#include "platform/video/SampleBuffer.h"

namespace zomirel {

struct ZoSize {
  double width = 0;
  double height = 0;
  bool IsZero() const { return width == 0 && height == 0; }
};

struct ZoRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool IsZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
};

class ZoSVFrame {
 public:
  // Not owned: the producer keeps the buffer valid for the synchronous
  // hand-off; a consumer that keeps the frame longer holds its own reference.
  platform::SampleBuffer* sampleBuffer = nullptr;
  int64_t frameIndex = 0;
  bool mirror = false;
  bool renderMirror = false;
  int64_t angle = 0;  // quarter turns before encoding; 1 and 3 swap the sides
  int64_t gravityAngel = 0;
  int64_t renderRotation = 0;
  ZoSize encodeSize;  // zero: the rotated crop size
  ZoRect cropRect;    // zero: the whole frame
  uint64_t timeStamp = 0;  // ms
  int32_t texture = 0;
  ZoSize textureSize;
  bool isCustomData = false;

  // The size the frame is encoded at: `encodeSize`, or the crop (the whole
  // source for a zero crop) turned by `angle`.
  ZoSize OutputSize(double source_width, double source_height) const {
    if (!encodeSize.IsZero()) return encodeSize;
    ZoSize size = cropRect.IsZero() ? ZoSize{source_width, source_height} : ZoSize{cropRect.width, cropRect.height};
    if (angle % 2 != 0) return ZoSize{size.height, size.width};
    return size;
  }
};

}  // namespace zomirel
