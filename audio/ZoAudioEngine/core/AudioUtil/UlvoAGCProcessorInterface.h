// What the 3A processors and the playout pre-processor drive for gain
// control: a frame levelled in place.
#pragma once

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class UlvoAGCProcessorInterface {
 public:
  virtual ~UlvoAGCProcessorInterface() = default;
  virtual void Process(AudioFrame* frame) = 0;
};

}  // namespace zomirel::audio
