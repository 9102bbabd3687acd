// Shared analysis of accelerate and pre-emptive expand: pitch search at
// 4 kHz, correlation of two periods around 15 ms, and a simple speech
// detector. The subclasses decide whether and how to splice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"

namespace zomirel {

class TimeStretch {
 public:
  enum ReturnCodes : int32_t { kSuccess = 0, kSuccessLowEnergy = 1, kNoStretch = 2, kError = -1 };

  // The background noise is the jitter buffer's, not owned.
  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
  virtual ~TimeStretch();

  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // Analyses the first channel and lets the subclass stretch; the output
  // receives the whole input, stretched or not.
  ReturnCodes Process(const int16_t* input, size_t input_len, bool fast_mode, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  // Sets the correlation (and may shorten the peak) when no speech is heard.
  virtual void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                             size_t* peak_index) const = 0;
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                              int16_t best_correlation, bool active_speech, bool fast_mode,
                                              AudioMultiVector* output) const = 0;

  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

  const int sample_rate_hz_;
  const int fs_mult_;
  const size_t num_channels_;

 private:
  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;

  void AutoCorrelation();
  bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index, int scaling) const;

  const size_t master_channel_ = 0;
  const BackgroundNoise& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLen] = {0};
  // One entry more than the correlations: the single-peak search reads the
  // value after the last lag, which stays 0.
  int16_t auto_correlation_[kCorrelationLen + 1] = {0};
};

}  // namespace zomirel
