// Where the device's captured audio goes and where its playout audio comes
// from. The device holds both weakly and skips a receiver that is gone.
#pragma once

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioDeviceCapCallback {
 public:
  virtual ~AudioDeviceCapCallback() = default;
  // Processed 16-bit capture; the frame is valid during the call only.
  virtual void OnCaptureData(AudioFrame* frame) = 0;
};

class AudioDevicePlayCallback {
 public:
  virtual ~AudioDevicePlayCallback() = default;
  // Fills the frame's buffer (up to its data_size) with audio to play.
  virtual void OnGetDataToPlay(AudioFrame* frame) = 0;
};

}  // namespace zomirel::audio
