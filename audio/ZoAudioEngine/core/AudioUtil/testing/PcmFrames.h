// 16-bit PCM frames for the audio tests: filled from samples, read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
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

// A new frame of `ms` of one sample value, its length fields filled in.
inline std::unique_ptr<AudioFrame> ConstantS16(int32_t rate, int32_t channels, int32_t ms, int16_t value) {
  auto frame = std::make_unique<AudioFrame>();
  FillS16(*frame, rate, channels, std::vector<int16_t>(static_cast<size_t>(rate / 1000 * ms * channels), value));
  frame->frame_size_ms = ms;
  frame->samples_per_channel = rate / 1000 * ms;
  return frame;
}

inline std::vector<int16_t> SamplesOf(const AudioFrame& frame) {
  std::vector<int16_t> out(static_cast<size_t>(frame.data_size / 2));
  if (!out.empty()) std::memcpy(out.data(), frame.buffer, static_cast<size_t>(frame.data_size));
  return out;
}

}  // namespace zomirel::audio::testing_pcm
