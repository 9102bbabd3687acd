// The local video encoder's control face, as the up streams reach it through
// the sink registry (kind SINK_VIDEO_RPS_CTRL, the local member's id, the
// stream type as key). Whoever registers there registers a
// std::shared_ptr<ZoIVideoRpsCtrlSink>, so that the registry's untyped
// reference can be turned back into this interface.
#pragma once

namespace zomirel {

class ZoIVideoRpsCtrlSink {
 public:
  virtual ~ZoIVideoRpsCtrlSink() = default;
  // Asks for a key frame; the encoder limits how often it follows.
  virtual void OnRequestIFrame() = 0;
};

}  // namespace zomirel
