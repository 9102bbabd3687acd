// What the reference-frame finder asks of its down stream.
#pragma once

#include <cstdint>

#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class QumoRefFinderListener {
 public:
  virtual ~QumoRefFinderListener() = default;
  // The frame's reference has been delivered (or it needs none).
  virtual void OnCompleteFrame(const ZoSVideoFrame& frame) = 0;
  virtual void RequestVideoKeyFrame() = 0;
  // Whether packets of the key frame that starts GOP `gop_index` came and
  // it is still being put together.
  virtual bool KeyFrameUnderWay(uint32_t gop_index) = 0;
};

}  // namespace zomirel
