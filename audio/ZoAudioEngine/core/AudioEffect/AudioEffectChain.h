// Up to three voice effects applied to 16-bit PCM in place, in the order
// speed/pitch, reverb, voice changer. Frames whose length an effect changed
// go through a re-cut buffer that hands back frames of the nominal length:
// a caller drains ReadCachedFrame before producing a new frame, and a frame
// left empty by Process yields nothing this call.
//
// Every operation, the whole of Process included, runs under one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffector.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"

namespace zomirel::audio {

class AudioEffectChain {
 public:
  static constexpr int32_t kRecutMinBytes = 42336;
  static constexpr int32_t kRecutMaxBytes = 211680;

  AudioEffectChain();
  ~AudioEffectChain();
  AudioEffectChain(const AudioEffectChain&) = delete;
  AudioEffectChain& operator=(const AudioEffectChain&) = delete;

  // A non-zero type always builds a new effector (the old one's state is
  // dropped); 0 removes it.
  void SetReverbType(int32_t type, int32_t sample_rate, int32_t channels);
  void SetVoiceChangerType(int32_t type, int32_t sample_rate, int32_t channels);
  // The format is used only when a speed/pitch effector is made; an
  // existing one keeps its own.
  void SetSpeedRate(int32_t sample_rate, int32_t channels, float speed);
  void SetPitch(int32_t sample_rate, int32_t channels, float pitch);
  void Reset();
  bool HasEffector();
  bool HasSpeedEffector();
  void Process(AudioFrame& frame);
  // Bytes of one nominal-length frame placed in `frame`, or 0.
  int32_t ReadCachedFrame(AudioFrame& frame);
  void ResetCache();

 private:
  void UpdateSpeedPitchLocked(int32_t sample_rate, int32_t channels, bool speed_changed);
  int32_t ReadCachedFrameLocked(AudioFrame& frame);

  std::mutex mutex_;
  std::unique_ptr<AudioEffector> reverb_;
  std::unique_ptr<AudioEffector> voice_changer_;
  std::unique_ptr<AudioEffector> speed_pitch_;
  std::unique_ptr<AudioFrameRingBuffer> recut_;
  float speed_ = 1.0f;
  float pitch_ = 0.0f;
};

// Remembers the requested effects and re-applies them to the chain when the
// audio format changes. No lock of its own: one thread drives it.
class AudioEffectController {
 public:
  explicit AudioEffectController(std::shared_ptr<AudioEffectChain> chain);

  void Reset();
  void SetFormat(uint32_t sample_rate, uint32_t channels);
  void SetReverbType(int32_t type);
  void SetVoiceChangerType(int32_t type);
  void SetSpeedRate(float speed);
  void SetPitch(float pitch);
  bool IsFormatKnown() const { return sample_rate_ != 0 && channels_ != 0; }

 private:
  int32_t Rate() const { return static_cast<int32_t>(sample_rate_); }
  int32_t Channels() const { return static_cast<int32_t>(channels_); }

  std::shared_ptr<AudioEffectChain> chain_;
  uint32_t sample_rate_ = 0;
  uint32_t channels_ = 0;
  int32_t reverb_type_ = 0;
  int32_t voice_changer_type_ = 0;
  float speed_ = 1.0f;
  float pitch_ = 0.0f;
};

}  // namespace zomirel::audio
