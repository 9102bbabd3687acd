// Makes the decoder for a stream's codec format.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"

namespace zomirel::audio {

class AudioDecoderFactory {
 public:
  // 11 Opus; 10 the platform AAC decoder with `use_hardware`, else FFmpeg;
  // 2 FFmpeg (MP3); none for anything else.
  static std::unique_ptr<AudioDecoderBase> CreateDecoder(int32_t codec_format, bool use_hardware);
};

}  // namespace zomirel::audio
