// The application's hook on encoded audio: it may rewrite a packet's bytes
// before it is sent (local) or decoded (remote). Held weakly.
#pragma once

#include <string>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

class AudioCodecDataProcessingCallback {
 public:
  virtual ~AudioCodecDataProcessingCallback() = default;
  // True when `packet` now holds the bytes to use.
  virtual bool OnLocalAudioData(ZoCopyOnWriteBuffer& packet) = 0;
  virtual bool OnRemoteAudioData(ZoCopyOnWriteBuffer& packet, const std::string& user_id) = 0;
};

}  // namespace zomirel
