/*
 * Changes speed and pitch by passing 16-bit PCM through SoundTouch as floats. ProcessEffect
 * converts a piece into scratch_, hands it to the processor, then drains whatever is ready, so a
 * call may append less or more than it was given. Without a processor, CanProcess refuses every
 * frame and the setters do nothing; that is the case for a neutral speed and pitch in the first
 * constructor, and for an invalid format in both.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioSpeedPitchEffector.h"

#include <SoundTouch.h>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

namespace zomirel::audio {

// For a channel count of zero or less bytes_per_frame_ falls back to 2, which keeps the divisor in
// ProcessEffect from being zero. Stereo gives 4.
AudioSpeedPitchEffector::AudioSpeedPitchEffector(int32_t sample_rate, int32_t channels, float speed, float pitch)
    : AudioEffector(sample_rate, channels), bytes_per_frame_(static_cast<uint32_t>(channels > 0 ? channels * 2 : 2)) {
  if (IsFloatEqual(speed, 1.0f) && IsFloatEqual(pitch, 0.0f)) return;
  if (!MakeProcessor(sample_rate, channels)) return;
  // setRateChange takes a percentage: a speed of 1.5 becomes +50 and 0.8 becomes about -20.
  processor_->setRateChange((speed - 1.0f) * 100.0f);
  processor_->setPitchOctaves(pitch);
}

AudioSpeedPitchEffector::AudioSpeedPitchEffector(int32_t sample_rate, int32_t channels)
    : AudioEffector(sample_rate, channels), bytes_per_frame_(static_cast<uint32_t>(channels > 0 ? channels * 2 : 2)) {
  MakeProcessor(sample_rate, channels);
}

bool AudioSpeedPitchEffector::MakeProcessor(int32_t sample_rate, int32_t channels) {
  if (sample_rate <= 0 || channels <= 0) return false;
  processor_ = std::make_unique<soundtouch::SoundTouch>();
  // SoundTouch needs both the rate and the channel count before it accepts samples.
  processor_->setSampleRate(static_cast<unsigned>(sample_rate));
  processor_->setChannels(static_cast<unsigned>(channels));
  processor_->setRateChange(0);
  processor_->setPitchOctaves(0);
  processor_->setTempoChange(0);
  processor_->setSetting(SETTING_SEQUENCE_MS, 40);
  processor_->setSetting(SETTING_SEEKWINDOW_MS, 16);
  processor_->setSetting(SETTING_OVERLAP_MS, 8);
  processor_->setSetting(SETTING_USE_QUICKSEEK, 1);
  return true;
}

// Defined here because the header only forward-declares SoundTouch, and unique_ptr needs the
// complete type to delete it.
AudioSpeedPitchEffector::~AudioSpeedPitchEffector() = default;

// Takes a plain ratio, not the percentage used in the constructor: 2.0 plays twice as fast.
void AudioSpeedPitchEffector::SetRate(float speed) {
  if (processor_) processor_->setRate(speed);
}

void AudioSpeedPitchEffector::SetTempo(float tempo) {
  if (processor_) processor_->setTempo(tempo);
}

void AudioSpeedPitchEffector::SetPitch(float octaves) {
  if (processor_) processor_->setPitchOctaves(octaves);
}

bool AudioSpeedPitchEffector::CanProcess(const AudioFrame& frame) { return processor_ && frame.data_size > 0; }

void AudioSpeedPitchEffector::ProcessEffect(const uint8_t* piece, uint32_t length, AudioFrame& out) {
  // The library is built for float samples; 16-bit PCM goes through a
  // scratch buffer each way.
  const uint32_t frames = length / bytes_per_frame_;
  // SoundTouch counts sample frames while the buffers count single samples: 3,840 stereo bytes are
  // 960 frames and 1,920 samples.
  const uint32_t samples = length / 2;
  if (scratch_.size() < samples) scratch_.resize(samples);
  S16ToFloat(reinterpret_cast<const int16_t*>(piece), scratch_.data(), static_cast<int32_t>(samples));
  processor_->putSamples(scratch_.data(), frames);
  while (true) {
    // Checked on every turn, since slowing down can yield more than the piece held.
    if (!EnsureCapacity(out, static_cast<int32_t>(length))) return;
    // scratch_ can be reused because putSamples has already copied the input. Asking for at most
    // the same number of frames keeps the result within its size.
    const uint32_t got = processor_->receiveSamples(scratch_.data(), frames);
    if (got == 0) return;
    const uint32_t got_samples = got * bytes_per_frame_ / 2;
    FloatToS16(scratch_.data(), reinterpret_cast<int16_t*>(out.buffer + out.data_size),
               static_cast<int32_t>(got_samples));
    out.data_size += static_cast<int32_t>(got * bytes_per_frame_);
  }
}

std::unique_ptr<AudioEffector> CreateAudioSpeedPitchEffector(int32_t sample_rate, int32_t channels, float speed,
                                                             float pitch) {
  return std::make_unique<AudioSpeedPitchEffector>(sample_rate, channels, speed, pitch);
}

// Returns the concrete type so that callers can reach SetTempo, which is not an override.
std::unique_ptr<AudioSpeedPitchEffector> CreateAudioSpeedPitchEffectorPlain(int32_t sample_rate, int32_t channels) {
  return std::make_unique<AudioSpeedPitchEffector>(sample_rate, channels);
}

std::unique_ptr<AudioEffector> CreateAudioVoiceChangerEffector(int32_t /*type*/, int32_t sample_rate,
                                                               int32_t channels) {
  return std::make_unique<AudioVoiceChangerEffector>(sample_rate, channels);
}

}  // namespace zomirel::audio
