// Playback rate (tempo and pitch together) and pitch in octaves through
// SoundTouch. The first pieces after creation yield little or nothing while
// the processor fills its window; the chain re-cuts what comes out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffector.h"

namespace soundtouch {
class SoundTouch;
}

namespace zomirel::audio {

class AudioSpeedPitchEffector : public AudioEffector, public AudioSpeedPitchControl {
 public:
  // No processor (frames pass unchanged) when speed is 1.0 and pitch 0.0.
  AudioSpeedPitchEffector(int32_t sample_rate, int32_t channels, float speed, float pitch);
  // Always with a processor, left neutral until a setter changes it.
  AudioSpeedPitchEffector(int32_t sample_rate, int32_t channels);
  ~AudioSpeedPitchEffector() override;

  void SetRate(float speed) override;
  void SetTempo(float tempo);
  void SetPitch(float octaves) override;

 protected:
  bool CanProcess(const AudioFrame& frame) override;
  void ProcessEffect(const uint8_t* piece, uint32_t length, AudioFrame& out) override;

 private:
  bool MakeProcessor(int32_t sample_rate, int32_t channels);

  std::unique_ptr<soundtouch::SoundTouch> processor_;
  uint32_t bytes_per_frame_;
  std::vector<float> scratch_;
};

std::unique_ptr<AudioSpeedPitchEffector> CreateAudioSpeedPitchEffectorPlain(int32_t sample_rate, int32_t channels);

// Accepts any voice-changer type and leaves every frame bit-identical: no
// voice-changing engine exists behind it.
class AudioVoiceChangerEffector : public AudioEffector {
 public:
  AudioVoiceChangerEffector(int32_t sample_rate, int32_t channels) : AudioEffector(sample_rate, channels) {}

 protected:
  bool CanProcess(const AudioFrame&) override { return false; }
  void ProcessEffect(const uint8_t*, uint32_t, AudioFrame&) override {}
};

}  // namespace zomirel::audio
