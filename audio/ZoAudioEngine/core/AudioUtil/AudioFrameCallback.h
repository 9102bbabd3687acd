// Where converted PCM frames go; the frame is valid for the call only.
#pragma once

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioFrameCallback {
 public:
  virtual ~AudioFrameCallback() = default;
  virtual void OnAudioFrame(AudioFrame& frame) = 0;
};

}  // namespace zomirel::audio
