// Through this the QoS controller hands its decisions to the room core.
#pragma once

#include <cstdint>

#include "qumo/src/Qos/QumoQosDef.h"

namespace zomirel {

class QumoQosListener {
 public:
  virtual void onVideoQosChange(const VideoQosPara& para) = 0;
  virtual void onAudioQosChange(const AudioQosPara& para) = 0;
  virtual void onIdrFpsChanged(uint32_t fps) = 0;
  virtual ~QumoQosListener() = default;
};

}  // namespace zomirel
