// Software volume for 16-bit PCM, 0 to 150 percent, applied in place.
// Below 100 the samples are only scaled; 100 leaves them untouched; above
// 100 they are scaled, boosted by up to 25.5 dB and passed through a peak
// limiter in the decibel domain, so loud input is compressed towards full
// scale instead of clipping. Also the fixed-point helpers the engine uses
// for volume and mixing elsewhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

// Q16.16 gain of a linear ratio: linear up to 2, then a cube-root curve
// continuous at 2; rounded half away from zero, at most 0x7FFFFFFF.
int32_t VolumeToGainQ16(float ratio);
// s * gain in Q16.16 for every sample, saturated to 16 bits. Nothing for
// fewer than 2 bytes.
void ApplyGainQ16(int16_t* samples, int32_t length_bytes, int32_t gain_q16);
// destination[i] = saturate(destination[i] + source[i]).
void MixS16(int16_t* destination, const int16_t* source, int32_t length_bytes);

// The limiter's state, kept between frames of one format.
struct AudioVolumeLimiter {
  static constexpr int kMaxKnees = 8;

  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  float smoothed_gain = 0.0f;
  float last_target_gain = 0.0f;

  // The static curve: gain in dB = slope * level + intercept per segment.
  float knee_levels[kMaxKnees] = {};
  float slopes[kMaxKnees + 1] = {};
  float intercepts[kMaxKnees + 1] = {};
  float clip_level = 0.0f;
  uint32_t knee_count = 0;
  float attack[2] = {};   // 1 - a, a
  float release[2] = {};  // 1 - r, r

  // What the curve is computed from.
  float first_slope = 0.0f;
  float output_at_zero_db = 0.0f;
  float knee_points[kMaxKnees][2] = {};  // input dB, output dB
  uint32_t knee_point_count = 0;
  float attack_ms = 0.0f;
  float release_ms = 0.0f;
  uint32_t limit_mode = 0;

  // Peak-hold level detector.
  float held_level = 0.0f;
  float fall_per_sample = 0.0f;
  float fall_ms = 0.0f;

  bool initialised = false;

  std::vector<int32_t> boosted;
  std::vector<float> levels;
  std::vector<float> gains_db;
  std::vector<float> gains;
  std::vector<float> smoothed_gains;
};

class AudioVolumeController {
 public:
  static constexpr int32_t kMaxVolume = 150;
  static constexpr int32_t kUnityVolume = 100;

  AudioVolumeController();
  ~AudioVolumeController();
  AudioVolumeController(const AudioVolumeController&) = delete;
  AudioVolumeController& operator=(const AudioVolumeController&) = delete;

  // Clamps to 0..150.
  void SetVolume(int32_t percent);
  void Reset();
  int32_t GetVolume() const;
  static float VolumeToGain(int32_t percent);
  // Scales the frame's 16-bit samples in place; frames at exactly 100 are
  // not touched.
  void Process(AudioFrame& frame);

  // The limiter's state, for the owner's diagnostics and tests.
  float limiter_held_level() const;
  float limiter_smoothed_gain() const;
  float limiter_clip_level() const;

 private:
  void SetVolumeInternal(int32_t percent);
  void ApplyLimiter(AudioFrame& frame, int32_t boost_index);
  void InitLimiter();
  void ComputeGainCurve();
  void ResizeBuffers(size_t samples);
  void DetectLevel(size_t frames, uint32_t channels);
  void ApplyGainCurve(size_t frames);
  void SmoothGain(size_t frames);

  mutable std::mutex mutex_;
  int32_t volume_ = kUnityVolume;
  int32_t gain_ = 65536;
  AudioVolumeLimiter limiter_;
};

}  // namespace zomirel::audio
