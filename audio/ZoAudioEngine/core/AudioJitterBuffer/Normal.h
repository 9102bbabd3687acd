// Ordinary playout of a decoded block: copies the samples and, after a
// concealment, fades from the concealed signal into the new one while the
// per-channel mute factors ramp back up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"

namespace zomirel {

class Normal {
 public:
  // The previous block's operation; only a concealment matters here.
  static constexpr int32_t kModeExpand = 1;

  // Neither is owned; both outlive the object.
  Normal(int fs_hz, BackgroundNoise* background_noise, Expand* expand);
  virtual ~Normal();

  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // `length` interleaved samples into the empty `output`; `mute_factors`
  // holds one Q14 factor per channel, updated in place. Returns the samples
  // produced (the input length), or 0 with an empty output for an empty
  // input or one that does not split into the output's channels.
  int Process(const int16_t* input, size_t length, int32_t last_mode, int16_t* mute_factors,
              AudioMultiVector* output);

 private:
  const int fs_hz_;
  BackgroundNoise* const background_noise_;
  Expand* const expand_;
  const size_t samples_per_ms_;
  const uint16_t default_win_slope_Q14_;
};

}  // namespace zomirel
