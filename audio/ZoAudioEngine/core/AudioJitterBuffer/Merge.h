// Joins the first decoded frame after a concealment to the concealment's
// tail still waiting in the sync buffer: extends that tail, finds the best
// alignment of the new frame against it at 4 kHz, and cross-fades the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

namespace zomirel {

class Merge {
 public:
  // Neither is owned; both outlive the object.
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
  virtual ~Merge();

  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // `input_length` interleaved samples into the empty `output`;
  // `mute_factors` holds one Q14 factor per channel, updated in place.
  // Returns the new samples per channel added to the playout.
  virtual size_t Process(const int16_t* input, size_t input_length, int16_t* mute_factors, AudioMultiVector* output);
  virtual size_t RequiredFutureSamples();

 private:
  static constexpr size_t kMaxSampleRate = 48000;
  static constexpr size_t kExpandDownsampLength = 100;
  static constexpr size_t kInputDownsampLength = 40;
  static constexpr size_t kMaxCorrelationLength = 60;

  // Fills expanded_; returns its used length (202 * fs_mult).
  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  // Q14 factor bringing the input towards the expanded signal's energy.
  int16_t SignalScaling(const int16_t* input, size_t input_length, const int16_t* expanded_signal) const;
  void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal, size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length, size_t expand_period) const;

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const size_t timestamps_per_call_;
  Expand* const expand_;
  SyncBuffer* const sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampLength];
  int16_t input_downsampled_[kInputDownsampLength];
  AudioMultiVector expanded_;
  std::vector<int16_t> temp_data_;
};

}  // namespace zomirel
