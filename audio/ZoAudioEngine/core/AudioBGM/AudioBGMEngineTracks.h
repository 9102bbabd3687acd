// What the music manager needs of the audio engine: putting a track into
// the playout mix (what the user hears) or the local stream (what is sent)
// and taking it out again by its track id. The engine implements it with
// the operations of the same names and hands itself to the manager.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

namespace zomirel::audio {

class AudioBGMEngineTracks {
 public:
  virtual ~AudioBGMEngineTracks() = default;
  // A track already present stays a single entry.
  virtual void AddTrackerToLocalStream(std::weak_ptr<AudioTrackBase> track) = 0;
  virtual void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackBase> track) = 0;
  virtual void DelTrackerFromLocalStream(uint32_t track_id) = 0;
  virtual void DelTrackerFromRemoteStream(uint32_t track_id) = 0;
};

}  // namespace zomirel::audio
