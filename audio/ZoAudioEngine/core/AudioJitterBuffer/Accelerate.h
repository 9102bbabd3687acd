// Shortens a decoded block of about 30 ms by one pitch period (or, in fast
// mode, as many whole periods as fit in 15 ms) by overlap-add.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimeStretch.h"

namespace zomirel {

class Accelerate : public TimeStretch {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

  // -1 with the input passed through unchanged when it holds fewer than
  // 239 * fs / 8000 samples per channel.
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;
};

class AccelerateFactory {
 public:
  AccelerateFactory() = default;
  virtual ~AccelerateFactory() = default;
  virtual std::unique_ptr<Accelerate> Create(int sample_rate_hz, size_t num_channels,
                                             const BackgroundNoise& background_noise) const;
};

}  // namespace zomirel
