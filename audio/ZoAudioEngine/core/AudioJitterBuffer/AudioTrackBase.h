// The output track every jitter buffer owns: a byte ring of decoded PCM
// between the decode cycle and the caller, with the track's volume (the
// volume controller: plain gain up to 100, boost and limiter above), mute
// and level meter applied on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"

namespace zomirel::audio {

class AudioTrackBase {
 public:
  static constexpr int32_t kMaxVolume = AudioVolumeController::kMaxVolume;

  explicit AudioTrackBase(size_t ring_bytes, int32_t track_id = 0);
  virtual ~AudioTrackBase();
  AudioTrackBase(const AudioTrackBase&) = delete;
  AudioTrackBase& operator=(const AudioTrackBase&) = delete;

  // Reads frame_size_ms of `frame` in its rate and channels (the input's
  // where a field is 0), converting when they differ from the input. Returns
  // the bytes in `frame`; 0 while paused, without a ring or with nothing
  // held. Not for a second reader at once: the owner serialises reads.
  virtual int32_t UnsafeRead(AudioFrame& frame);
  // A new rate, bit depth or channel count empties the ring first. Returns
  // the bytes written; 0, counted as dropped, when they do not fit.
  virtual int32_t Write(const AudioFrame& frame);

  // Percent, 0 to 150; values outside are clamped.
  virtual void SetVolume(int32_t volume);
  virtual int32_t GetVolume() const;
  // Level of the audio read since the last call; 0 while muted.
  virtual int32_t GetLevel();
  // The loudest sample magnitude of the last two seconds read.
  virtual int32_t GetEnergy();
  virtual void EnableLevelEvaluation(bool enable);
  virtual void SetMute(bool mute);
  virtual void SetSpeakerMute(bool mute);
  bool mute() const;
  bool speaker_mute() const;
  void Pause(bool paused);
  uint64_t dropped_bytes() const;
  size_t available_bytes() const;

 private:
  mutable std::mutex mutex_;
  int32_t track_id_;
  ZoCWebRtcRingBuffer* ring_ = nullptr;
  int32_t input_rate_ = 0;
  int32_t input_bits_ = 0;
  int32_t input_channels_ = 0;
  uint32_t last_timestamp_ms_ = 0;
  bool mute_ = false;
  bool speaker_mute_ = false;
  bool paused_ = false;
  bool level_enabled_ = false;
  uint64_t dropped_bytes_ = 0;
  uint64_t last_drop_log_ms_ = 0;
  bool drop_logged_ = false;
  AudioVolumeController volume_;
  SilkResampler resampler_;
  ZoCVolumeLevelS16 level_;
};

}  // namespace zomirel::audio
