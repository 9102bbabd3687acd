// The mixed-all audio: what the local user says (the local stream's capture
// after effects) added to what the user hears (the remote stream's playout
// mix), as 20 ms frames of 48 kHz mono 16-bit PCM for one application
// callback. The engine makes one mixer and feeds it while a callback is set.
//
// The mixer itself is the playout observer; LocalSink() is what the local
// stream is given. One mutex serialises both inputs and every mixing pass,
// so the callback runs on whichever thread brought the frame that
// triggered the pass, under that mutex: it must not call back into the
// mixer.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"

namespace zomirel::audio {

// Drains a set of input tracks into one output format. Nothing is mixed
// until one input holds more than kBacklogMs; then as many frames as both
// inputs can fill, or, when one runs kSkewFrames or more ahead, as many as
// the fuller one holds, the other adding what it has.
class AudioTrackMixer {
 public:
  static constexpr int32_t kBacklogMs = 139;
  static constexpr int32_t kFrameMs = 20;
  static constexpr int32_t kSkewFrames = 7;
  static constexpr int32_t kOutputRate = 48000;
  static constexpr int32_t kOutputBytes = kOutputRate / 1000 * kFrameMs * 2;

  AudioTrackMixer();
  // The tracks must outlive the mixer.
  void AddTrack(AudioTrackBase* track);
  void SetCallback(std::weak_ptr<AudioFrameCallback> callback) { callback_ = std::move(callback); }
  void Mix();
  // How many frames the next pass mixes (0: at most one input has 20 ms).
  int32_t FramesToMix();

 private:
  std::vector<AudioTrackBase*> tracks_;
  AudioFrame output_;
  std::weak_ptr<AudioFrameCallback> callback_;
};

class DataMixer : public AudioFrameCallback, public std::enable_shared_from_this<DataMixer> {
 public:
  static constexpr int32_t kTrackBytes = 51200;

  DataMixer();
  ~DataMixer() override = default;
  DataMixer(const DataMixer&) = delete;
  DataMixer& operator=(const DataMixer&) = delete;

  // A live callback starts mixing (or replaces the callback); an empty or
  // expired one stops it and empties both inputs.
  void SetMixedAllDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void Reset();
  // Ignored while no callback is set.
  void OnPlayoutData(AudioFrame* frame);
  void OnLocalProcessedData(AudioFrame* frame);

  // The playout observer's operation.
  void OnAudioFrame(AudioFrame& frame) override { OnPlayoutData(&frame); }
  // What the local stream is given; it lives as long as the mixer.
  std::shared_ptr<AudioFrameCallback> LocalSink();

 private:
  class LocalProcessedSink final : public AudioFrameCallback {
   public:
    explicit LocalProcessedSink(DataMixer& mixer) : mixer_(mixer) {}
    void OnAudioFrame(AudioFrame& frame) override { mixer_.OnLocalProcessedData(&frame); }

   private:
    DataMixer& mixer_;
  };

  void MixInto(AudioTrackBase& track, AudioFrame* frame);
  void ResetLocked();

  std::mutex mutex_;
  std::unique_ptr<AudioTrackMixer> core_;
  AudioTrackBase local_track_{kTrackBytes};
  AudioTrackBase playout_track_{kTrackBytes};
  LocalProcessedSink local_sink_{*this};
};

}  // namespace zomirel::audio
