// The engine's part that is built apart from it, the background-music
// manager: the engine drives it through the small interface here and skips
// it when it is not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"

namespace zomirel::audio {

class AudioBGMManagerInterface {
 public:
  virtual ~AudioBGMManagerInterface() = default;
  virtual void SetLocalAudioStarted(bool started) = 0;
};

struct AudioEnginePeers {
  std::shared_ptr<AudioBGMManagerInterface> music;
};

}  // namespace zomirel::audio
