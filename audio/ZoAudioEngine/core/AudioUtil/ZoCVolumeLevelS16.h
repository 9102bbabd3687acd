// Measures interleaved 16-bit PCM as it passes: the 0..100 level to show
// (the highest since the caller last asked, with a falling tail), and the
// energy (largest magnitude) of the last complete two-second window.
#pragma once

#include <cstdint>

namespace zomirel::audio {

// Largest absolute sample value, at most 32767; 0 for no samples.
uint16_t GetMaxAbsValueS16(const int16_t* samples, int32_t count);

class ZoCVolumeLevelS16 {
 public:
  static constexpr int32_t kLevelWindowMs = 60;
  static constexpr int32_t kEnergyWindowMs = 2000;

  ZoCVolumeLevelS16();
  virtual ~ZoCVolumeLevelS16();

  void SetFormat(uint32_t sample_rate, uint32_t channels);
  // `count` is samples of all channels.
  void Process(const int16_t* samples, int32_t count);
  uint32_t GetLevelAndReset();
  uint16_t GetEnergy();
  void Reset();

  // The level for one window's largest magnitude.
  static uint32_t LevelOf(uint16_t magnitude);

 private:
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 1;
  uint32_t internal_abs_max_value_for_level_ = 0;
  uint16_t abs_max_value_for_level_ = 0;
  uint64_t processed_samples_for_level = 0;
  uint64_t processed_samples_threshold_for_level_ = 0;
  uint16_t last_max_pcm_sample_energy_ = 0;
  uint16_t max_pcm_sample_energy_ = 0;
  uint64_t processed_samples_for_energy_ = 0;
  uint64_t processed_samples_threshold_for_energy_ = 0;
};

}  // namespace zomirel::audio
