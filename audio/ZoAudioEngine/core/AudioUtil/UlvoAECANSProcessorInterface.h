// What the 3A processors drive for echo cancellation and noise suppression:
// captured 20 ms mono frames in, the played audio as the echo reference.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class UlvoAECANSProcessorInterface {
 public:
  virtual ~UlvoAECANSProcessorInterface() = default;
  virtual void SetAECLevel(int32_t level) = 0;
  virtual void SetANSLevel(int32_t level) = 0;
  virtual void InitializeProcessor() = 0;
  // The processed 20 ms (owned by the processor, valid until the next call),
  // or null when the frame cannot be processed.
  virtual AudioFrame* Process(AudioFrame* frame) = 0;
  virtual void ReceivePlayedData(const AudioFrame* frame) = 0;
};

}  // namespace zomirel::audio
