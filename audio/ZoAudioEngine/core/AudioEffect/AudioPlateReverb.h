// A plate reverberator: bandwidth filter, early reflections, pre-delay,
// four input diffusers and a figure-of-eight tank of all-passes and delays
// with damping, mixed back with the dry signal. Mono floats in [-1, 1];
// every line has a fixed buffer of 96,000 samples. Types 1 to 6 of the
// reverb effector are presets of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zomirel::audio {

class AudioPlateReverb {
 public:
  static constexpr int32_t kLineSamples = 96000;

  struct StateVariableFilter {
    float rate = 0;
    float cutoff = 1000;
    float q = 2.0f;
    float f = 0;
    float low = 0, high = 0, band = 0;
  };

  // One write position and up to seven read taps. Reading returns the
  // sample stored `length` calls earlier; a length of 0 or 1 delays by one.
  struct Line {
    std::vector<float> buf = std::vector<float>(kLineSamples, 0.0f);
    int32_t length = kLineSamples - 1;
    int32_t pos = 0;
    int32_t taps[7] = {};
    int32_t tap_count = 0;
    float gain = 0.5f;
  };

  // Plate for types 1 to 6 at `sample_rate`; null for any other type.
  static std::unique_ptr<AudioPlateReverb> Create(int32_t type, int32_t sample_rate);

  void Reset();
  void ApplyPreset(int32_t type);
  // 0 damping, 1 density, 2 bandwidth, 3 decay, 4 pre-delay, 5 size,
  // 6 gain, 7 mix, 8 early mix; other indexes and values that are not
  // numbers are ignored, and damping, bandwidth and decay are held within
  // [0, 1].
  void SetParameter(int32_t index, float value);
  void Process(const float* in, float* out, int32_t n);

  // For inspection.
  const Line& input_diffuser(int i) const { return diffusers_[i]; }
  const Line& early_line() const { return early_; }
  const Line& pre_delay() const { return pre_delay_; }
  const Line& tank_allpass(int i) const { return tank_ap_[i]; }
  const Line& tank_delay(int i) const { return tank_delay_[i]; }
  float size() const { return size_; }
  float gain() const { return gain_; }

 private:
  explicit AudioPlateReverb(int32_t sample_rate);
  void SetSize(float value);
  void ResetTank();
  void SetBandwidthCutoff(float hz);
  void SetDampingCutoff(float hz);

  float sample_rate_;
  StateVariableFilter bandwidth_[2];
  StateVariableFilter damping_[2];
  Line early_;
  Line pre_delay_;
  Line diffusers_[4];
  Line tank_ap_[4];
  Line tank_delay_[4];
  float decay_ = 0.5f;
  float density_ = 0;
  float gain_ = 1.0f;
  float mix_ = 0.5f;
  float early_mix_ = 0.5f;
  float size_ = 1.0f;
  float feedback_left_ = 0;
  float feedback_right_ = 0;
};

}  // namespace zomirel::audio
