// Who starts and stops one member's playback for one engine session, so that
// several sessions can share a member: the first start plays the member in
// the audio engine, the last stop ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zomirel::audio {
class AudioEngine;
}

namespace zomirel::api {

class ZoIRemoteAudioPlay {
 public:
  virtual ~ZoIRemoteAudioPlay() = default;
  virtual void StartRemoteAudio(const std::string& memberId, bool isRealtime, int64_t sessionId) = 0;
  virtual void StopRemoteAudio(const std::string& memberId, int64_t sessionId) = 0;
};

// Plays members through a play manager, which counts the sessions playing
// each member: the process's manager for a null `engine`, else one of the
// engine's own.
std::shared_ptr<ZoIRemoteAudioPlay> MakeEngineRemoteAudioPlay(std::shared_ptr<audio::AudioEngine> engine);

}  // namespace zomirel::api
