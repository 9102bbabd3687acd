// The video jitter buffer of one remote stream as its decoder reaches it:
// registered in the sink registry under SINK_VIDEO_JITTERBUFFER, the member's
// id and the stream type, as a std::shared_ptr<ZoIVideoJitterBufferSink>.
#pragma once

#include <cstdint>

namespace zomirel {

class ZoIVideoJitterBufferSink {
 public:
  virtual ~ZoIVideoJitterBufferSink() = default;
  // The pts of the picture the decoder last produced or skipped.
  virtual void SetVideoPlayTimestamp(uint32_t pts) = 0;
  // Non-zero while the stream is loading: nothing is released meanwhile.
  virtual void OnNotifyLoadingEvent(uint32_t loading) = 0;
};

}  // namespace zomirel
