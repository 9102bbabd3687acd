// Lengthens a decoded block of about 30 ms by one pitch period by
// overlap-add, never touching the part already played.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimeStretch.h"

namespace zomirel {

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
                   size_t overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise), overlap_samples_(overlap_samples) {}

  // `old_data_length` samples per channel of the block were played already.
  // -1 with the input passed through unchanged when the block is too short
  // or too little of it is new.
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;

 private:
  size_t old_data_length_per_channel_ = 0;
  const size_t overlap_samples_;
};

class PreemptiveExpandFactory {
 public:
  PreemptiveExpandFactory() = default;
  virtual ~PreemptiveExpandFactory() = default;
  virtual std::unique_ptr<PreemptiveExpand> Create(int sample_rate_hz, size_t num_channels,
                                                   const BackgroundNoise& background_noise,
                                                   size_t overlap_samples) const;
};

}  // namespace zomirel
