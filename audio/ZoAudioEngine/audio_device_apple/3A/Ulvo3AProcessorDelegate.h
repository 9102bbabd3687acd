// What the 3A processors ask their owner: the current levels, and where the
// processed capture goes.
#pragma once

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ATypes.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class Ulvo3AProcessorDelegate {
 public:
  virtual ~Ulvo3AProcessorDelegate() = default;
  virtual Ulvo3AStrategyResult onGet3AStrategy() = 0;
  // The frame is valid during the call only.
  virtual void onSend3AProcessedData(AudioFrame* /*frame*/) {}
};

}  // namespace zomirel::audio
