// The decoder of one remote video stream as the video jitter buffer feeds
// it: found in the sink registry under SINK_VIDEO_DECODE_DATA, the member's
// id and the stream type. Whoever registers there registers a
// std::shared_ptr<ZoIVideoDecodeSink>, so that the registry's untyped
// reference can be turned back into this interface. Called on the buffer's
// thread, never under the buffer's lock.
#pragma once

#include <cstdint>

#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class ZoIVideoDecodeSink {
 public:
  virtual ~ZoIVideoDecodeSink() = default;
  virtual void PushVideoFrame(const ZoSVideoFrame& frame) = 0;
  // Frames held inside the decoder.
  virtual int GetCacheFrameCount() = 0;
  // Decoder cache thresholds in frames.
  virtual void SetHWCacheFrameCount(uint32_t high, uint32_t low) = 0;
};

}  // namespace zomirel
