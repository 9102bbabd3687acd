/*
 * Picks the encoder class for a codec format and returns it unopened, owned by the caller.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderFactory.h"

#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHW.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"

namespace zomirel::audio {

std::unique_ptr<AudioEncoderBase> AudioEncoderFactory::CreateEncoder(int32_t codec_format) {
  if (codec_format == kAudioCodecOpus) return std::make_unique<OpusEncoderSW>();
  if (codec_format == kAudioCodecAac) return std::make_unique<AACEncoderHW>();
  // Callers must check for null before they call Open.
  return nullptr;
}

}  // namespace zomirel::audio
