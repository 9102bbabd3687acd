// Where one member's decoded PCM goes, in the format the application asked
// for. Held weakly by the buffers; the frame is valid for the call only.
#pragma once

#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel {

class QumoRemoteAudioStreamDataCallback {
 public:
  virtual ~QumoRemoteAudioStreamDataCallback() = default;
  virtual void OnRemoteAudioStreamData(AudioFrame& frame, const std::string& user_id) = 0;
};

}  // namespace zomirel
