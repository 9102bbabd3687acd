// Loss concealment: continues the signal held in the sync buffer from a mix
// of pitch-period repetition (voiced) and LPC-shaped noise (unvoiced),
// mutes it over consecutive concealments and adds comfort noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RandomVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

namespace zomirel {

class Expand {
 public:
  static constexpr int32_t kMaxConsecutiveExpands = 200;
  static constexpr size_t kUnvoicedLpcOrder = 6;
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kNumLags = 3;

  // None of the three is owned; they outlive the object. fs is 8000, 16000,
  // 32000 or 48000 Hz; the sync buffer holds at least 256 * fs / 8000
  // samples per channel.
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector, int fs,
         size_t num_channels);
  virtual ~Expand();

  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  // The next call analyses the signal afresh.
  virtual void Reset();
  // Writes one concealment block of the current lag over the start of
  // `output`, every channel. Always 0.
  virtual int Process(AudioMultiVector* output);
  // Prepare the one extra block normal playout and merge take.
  virtual void SetParametersForNormalAfterExpand();
  virtual void SetParametersForMergeAfterExpand();
  virtual size_t overlap_length() const { return overlap_length_; }

  size_t max_lag() const { return max_lag_; }
  int16_t MuteFactor(size_t channel) const;
  // Faded to silence in every channel.
  bool Muted() const;
  bool TooManyExpands() const { return consecutive_expands_ >= kMaxConsecutiveExpands; }
  int32_t consecutive_expands() const { return consecutive_expands_; }
  size_t num_channels() const { return num_channels_; }

 protected:
  struct ChannelParameters {
    int16_t mute_factor = 16384;
    int16_t ar_filter[kUnvoicedLpcOrder + 1] = {0};
    int16_t ar_gain = 0;
    int16_t ar_gain_scale = 0;
    int16_t voice_mix_factor = 0;
    int16_t current_voice_mix_factor = 0;
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset = false;
    int32_t mute_slope = 0;
  };

  const ChannelParameters& channel_parameters(size_t channel) const { return channel_parameters_[channel]; }

 private:
  static constexpr size_t kMaxSampleRate = 48000;
  static constexpr size_t kRandomVectorLength = kMaxSampleRate / 8000 * 120 + 30;
  static constexpr size_t kMaxBlockLength = kMaxSampleRate / 8000 * 125;

  void InitializeForAnExpandPeriod();
  void AnalyzeSignal(int16_t* random_vector);
  // Correlation of the 4 kHz history at lags 10..63, scaled to 16 bits.
  size_t Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
  void UpdateLagIndex();
  void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);
  void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int32_t mute_slope,
                               bool too_many_expands, size_t num_noise_samples, int16_t* noise);

  RandomVector* const random_vector_;
  SyncBuffer* const sync_buffer_;
  BackgroundNoise* const background_noise_;
  bool first_expand_ = true;
  const int fs_hz_;
  const size_t num_channels_;
  int32_t consecutive_expands_ = 0;
  const size_t overlap_length_;
  size_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {0, 0, 0};
  int lag_index_direction_ = 0;
  int current_lag_index_ = 0;
  bool stop_muting_ = false;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  // Reused working memory (see the constructor).
  std::vector<int16_t> history_;
  std::vector<int16_t> lpc_input_;
  std::vector<int16_t> scratch0_;
  std::vector<int16_t> scratch1_;
};

class ExpandFactory {
 public:
  ExpandFactory() = default;
  virtual ~ExpandFactory() = default;
  virtual std::unique_ptr<Expand> Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                                         RandomVector* random_vector, int fs, size_t num_channels) const;
};

}  // namespace zomirel
