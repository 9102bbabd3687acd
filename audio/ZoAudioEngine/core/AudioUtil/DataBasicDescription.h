// A PCM format: rate, channels and bits per sample. All zero means "no
// format".
#pragma once

#include <cstdint>

namespace zomirel::audio {

struct DataBasicDescription {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits = 0;

  bool IsEmpty() const { return sample_rate == 0 && channels == 0 && bits == 0; }
  bool operator==(const DataBasicDescription&) const = default;
};

}  // namespace zomirel::audio
