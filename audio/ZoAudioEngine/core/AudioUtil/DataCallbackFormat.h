// The PCM format an application asks its callbacks in. A field of 0 means
// "follow the source".
#pragma once

#include <cstdint>
#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

struct DataCallbackFormat {
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t length = 0;  // samples per channel per callback

  // Keeps only supported values; anything else becomes 0.
  void Set(uint32_t rate, uint32_t channel_count, uint32_t samples);
  static DataCallbackFormat FromAudioFrame(const AudioFrame& frame);
  // This format with every unsupported field taken from `raw` (or 0).
  DataCallbackFormat FillFrom(const DataCallbackFormat& raw) const;
  // No field holds a supported value.
  bool IsInvalid() const;
  // "[sample_rate:R channels:C length:L]"
  std::string Describe() const;

  static bool IsSupportedRate(uint32_t rate);
  static bool IsSupportedChannels(uint32_t channel_count);
  static bool IsSupportedLength(uint32_t samples);

  bool operator==(const DataCallbackFormat&) const = default;
};

}  // namespace zomirel::audio
