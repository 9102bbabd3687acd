// A per-channel LPC model and level of the background noise, learnt while
// normal audio plays and used by the concealment as comfort noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PostDecodeVad.h"

namespace zomirel {

class BackgroundNoise {
 public:
  static constexpr size_t kMaxLpcOrder = 8;
  // 0: always added; 1: fades out after too many concealments; 2: silent.
  enum Mode : int32_t { kBgnOn = 0, kBgnFade = 1, kBgnOff = 2 };

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();

  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  // Forgets every model; the mode stays.
  void Reset();
  // Learns from the end of `sync_buffer` unless the detector hears speech.
  void Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const;
  int16_t MuteFactor(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  const int16_t* Filter(size_t channel) const;  // kMaxLpcOrder + 1 coefficients, Q12
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;
  bool initialized() const { return initialized_; }
  int32_t mode() const { return mode_; }
  void set_mode(int32_t mode) { mode_ = mode; }

 private:
  static constexpr size_t kVecLen = 256;
  static constexpr int kLogVecLen = 8;
  static constexpr size_t kResidualLength = 64;
  static constexpr int16_t kLogResidualLength = 6;
  static constexpr int32_t kThresholdIncrement = 229;  // 0.0035 in Q16

  struct ChannelParameters {
    void Reset();
    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  int32_t CalculateAutoCorrelation(const int16_t* signal, size_t length, int32_t* auto_correlation) const;
  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients, int32_t sample_energy,
                      int32_t residual_energy);

  size_t num_channels_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_ = false;
  int32_t mode_ = kBgnOn;
};

}  // namespace zomirel
