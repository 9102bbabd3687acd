// The audio engine's remote side as the down streams use it: received audio
// packets go to the member's jitter buffer, and the room's play
// configuration and the audio/video synchronisation hooks reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioCodecDataProcessingCallback.h"
#include "qumo/src/UpStream/EncodedAudioPacket.h"

namespace zomirel {

struct RemoteAudioCacheParams {
  uint8_t force_loading = 0;
  uint32_t target_ms = 0;
  uint32_t min_ms = 0;
  uint32_t max_ms = 0;
};

struct RemoteAudioNetEQParams {
  uint32_t expired_extra_duration_ms = 0;
  float peak_factor = 0;
  float keep_factor = 0;
  float limit_probability = 0;
};

// Where a member's audio playout stands, for the video of that member to
// follow it; all zero when the member has no audio stream.
struct RemoteAudioJitterInfo {
  uint32_t play_timestamp = 0;    // ms, of the audio being played
  uint32_t newest_timestamp = 0;  // ms, of the newest packet received
  uint32_t cache_ms = 0;          // audio waiting in the packet buffer
  uint32_t delay_ms = 0;          // the jitter buffer's target delay
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual void PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet) = 0;
  virtual void ResetRemoteAudioStatus(const std::string& user_id) = 0;
  virtual void SetRemoteAudioBlockThreshold(const std::string& user_id, uint32_t ms) = 0;
  virtual void SetRemoteAudioCacheParams(const std::string& user_id,
                                         const RemoteAudioCacheParams& params) = 0;
  virtual void SetRemoteAudioNetEQParams(const std::string& user_id,
                                         const RemoteAudioNetEQParams& params) = 0;
  virtual void GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) = 0;
  virtual void SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) = 0;
  // The encoded-data hooks: on each packet of the remote stream `stream_id`
  // before decoding (its sender named `user_id`), and on each local packet
  // before it is sent. Held weakly; an engine without hooks ignores them.
  virtual void SetRemoteAudioCodecDataProcessingCallback(
      const std::string& /*stream_id*/, std::weak_ptr<AudioCodecDataProcessingCallback> /*callback*/,
      const std::string& /*user_id*/) {}
  virtual void SetLocalAudioCodecDataProcessingCallback(
      std::weak_ptr<AudioCodecDataProcessingCallback> /*callback*/, const std::string& /*user_id*/) {}
};

}  // namespace zomirel
