// Makes the encoder for a codec format.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"

namespace zomirel::audio {

class AudioEncoderFactory {
 public:
  // 11 Opus, 10 AAC; none for any other codec format.
  static std::unique_ptr<AudioEncoderBase> CreateEncoder(int32_t codec_format);
};

}  // namespace zomirel::audio
