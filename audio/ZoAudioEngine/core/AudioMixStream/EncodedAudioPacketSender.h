// The packed-frame callback that carries the local stream's packets to the
// network: each packed frame becomes an EncodedAudioPacket handed to the
// sink registered for encoded audio of the local member (stream key 1).
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "qumo/src/UpStream/EncodedAudioPacket.h"

namespace zomirel::audio {

// The packet of one packed frame: time stamp, sequence number, frame type
// and the bytes (header included); the other fields stay 0.
EncodedAudioPacket MakeEncodedAudioPacket(const AudioFrame& frame);

class ZoCAudioEncodeUlvoDataCallback : public AudioFrameCallback {
 public:
  static constexpr uint64_t kAudioStreamKey = 1;

  void OnAudioFrame(AudioFrame& frame) override;
  uint64_t sent() const { return sent_; }
  uint64_t unsent() const { return unsent_; }

 private:
  uint64_t sent_ = 0;
  uint64_t unsent_ = 0;
};

}  // namespace zomirel::audio
