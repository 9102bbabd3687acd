// The computer's own output, captured through the virtual loopback device,
// as two tracks: one the local stream mixes into the published audio and
// one the remote stream mixes into what the user hears. The engine owns one
// pair, registers it as the device layer's loopback capture callback and
// adds and removes the tracks as loopback starts and stops.
//
// Frames arrive on the device's system-sound thread; the tracks lock
// themselves and the publish flag is atomic, so any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

namespace zomirel::audio {

class AudioSystemLoopbackTracks : public AudioDeviceCapCallback {
 public:
  // 60 ms of 48 kHz stereo 16-bit audio.
  static constexpr int32_t kTrackBytes = 11520;
  static constexpr int32_t kEventSetVolume = 10058;

  AudioSystemLoopbackTracks();
  ~AudioSystemLoopbackTracks() override = default;
  AudioSystemLoopbackTracks(const AudioSystemLoopbackTracks&) = delete;
  AudioSystemLoopbackTracks& operator=(const AudioSystemLoopbackTracks&) = delete;

  // Always heard locally; published only while publishing is on.
  void OnCaptureData(AudioFrame* frame) override;
  std::shared_ptr<AudioTrackBase> GetPublishTrack() const { return publish_track_; }
  std::shared_ptr<AudioTrackBase> GetPlayoutTrack() const { return playout_track_; }
  // Percent; the published loopback only, the local playout keeps its own.
  void SetVolume(uint32_t percent);
  // Off empties the publish track, so nothing stale is published later.
  void SetPublishEnabled(bool enabled);
  bool publish_enabled() const { return publish_enabled_.load(); }
  void Reset();

 private:
  std::atomic<bool> publish_enabled_{true};
  const std::shared_ptr<AudioTrackBase> publish_track_;
  const std::shared_ptr<AudioTrackBase> playout_track_;
};

}  // namespace zomirel::audio
