// The local video encoder's control face, as the up streams reach it through
// the sink registry (kind SINK_VIDEO_RPS_CTRL, the local member's id, the
// stream type as key). Whoever registers there registers a
// std::shared_ptr<ZoIVideoRpsCtrlSink>, so that the registry's untyped
// reference can be turned back into this interface.
#pragma once

#include <cstdint>

namespace zomirel {

class ZoIVideoRpsCtrlSink {
 public:
  virtual ~ZoIVideoRpsCtrlSink() = default;
  // Asks for a key frame; the encoder limits how often it follows.
  virtual void OnRequestIFrame() = 0;
  // A receiver decoded frame (gop_index << 8 | frame_index) and, by the
  // bits of `mask`, the frames before it; the encoder may refer to them.
  virtual void OnRpsAck(uint32_t /*gop_index*/, uint8_t /*frame_index*/, uint16_t /*mask*/, uint64_t /*time_ms*/) {}
};

}  // namespace zomirel
