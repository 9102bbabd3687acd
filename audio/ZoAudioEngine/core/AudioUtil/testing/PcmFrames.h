// 16-bit PCM frames for the 3A tests: filled from samples, read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio::testing_pcm {

// The frame owns a copy of `samples` (interleaved) and says it is 16-bit
// unless `bits` says otherwise.
inline void FillS16(AudioFrame& frame, int32_t rate, int32_t channels, const std::vector<int16_t>& samples,
                    int32_t bits = 16) {
  const auto bytes = static_cast<int32_t>(samples.size() * 2);
  frame.data_size = 0;
  frame.Reserve(bytes);
  std::memcpy(frame.buffer, samples.data(), static_cast<size_t>(bytes));
  frame.data_size = bytes;
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits = bits;
}

inline std::vector<int16_t> SamplesOf(const AudioFrame& frame) {
  std::vector<int16_t> out(static_cast<size_t>(frame.data_size / 2));
  if (!out.empty()) std::memcpy(out.data(), frame.buffer, static_cast<size_t>(frame.data_size));
  return out;
}

}  // namespace zomirel::audio::testing_pcm
