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

// Plays members straight through `engine`, one session per member: the
// process has one engine session until sub-rooms share members.
std::shared_ptr<ZoIRemoteAudioPlay> MakeEngineRemoteAudioPlay(std::shared_ptr<audio::AudioEngine> engine);

}  // namespace zomirel::api
