// Converts 16-bit interleaved PCM frames between (rate, channels) formats:
// the rate through the SILK core, channels by duplication or folding. Before
// it folds stereo into mono it watches the first two seconds of a format for
// channels in opposite phase, which a plain average would cancel.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SKP_Silk_resampler.h"

namespace zomirel::audio {

class SilkResampler {
 public:
  SilkResampler();
  virtual ~SilkResampler();
  SilkResampler(const SilkResampler&) = delete;
  SilkResampler& operator=(const SilkResampler&) = delete;

  // A changed format drops the per-channel state; the same format keeps the
  // filter history, so a stream is not interrupted.
  void SetFormat(int32_t input_rate, int32_t input_channels, int32_t output_rate, int32_t output_channels);
  // Converts `in` into `out`. An input without data is ignored. Rates the
  // core refuses give silence of the computed length, logged once per format.
  void Process(const AudioFrame* in, AudioFrame* out);
  uint32_t MaxOutputBytes(uint32_t input_bytes) const;
  // One step of the opposite-phase decision over a stereo frame.
  void JudgeChannelRelation(const AudioFrame& stereo);

  // Whether one frame's channel correlation votes for opposite phase.
  static bool IsOppositeVote(float correlation);
  static constexpr double kCorrelationThreshold = -0.8;

  bool opposite_phase() const { return opposite_phase_; }
  float length_remainder() const { return length_remainder_; }

 private:
  void ResampleMono(const AudioFrame& in, AudioFrame& out);
  void FoldToMono(const AudioFrame& in, AudioFrame& out);
  int32_t OutputBytes(int32_t input_bytes);

  SKP_Silk_resampler_state_struct core_{};
  bool core_initialised_ = false;
  bool core_refused_ = false;
  int32_t input_rate_ = 0;
  int32_t input_channels_ = 0;
  int32_t output_rate_ = 0;
  int32_t output_channels_ = 0;
  std::unique_ptr<SilkResampler> left_resampler_;
  std::unique_ptr<SilkResampler> right_resampler_;
  std::unique_ptr<AudioFrame> left_input_;
  std::unique_ptr<AudioFrame> right_input_;
  std::unique_ptr<AudioFrame> left_output_;
  std::unique_ptr<AudioFrame> right_output_;
  AudioFrame work_;
  float length_remainder_ = 0.0f;
  uint32_t judging_window_ms_ = 2000;
  uint32_t negative_votes_ = 0;
  uint32_t positive_votes_ = 0;
  bool opposite_phase_ = false;
  uint32_t judged_ms_ = 0;
};

}  // namespace zomirel::audio
