/*
 * Maps a codec format and the hardware choice to a new, not yet initialised decoder that the
 * caller owns.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"

#include "audio/ZoAudioEngine/core/AudioCodec/FFmpegAACDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCHWAACDecoder.h"

namespace zomirel::audio {

std::unique_ptr<AudioDecoderBase> AudioDecoderFactory::CreateDecoder(int32_t codec_format, bool use_hardware) {
  if (codec_format == kAudioCodecOpus) return std::make_unique<OpusDecoder>();
  if (codec_format == kAudioCodecAac && use_hardware) return std::make_unique<ZoCHWAACDecoder>();
  // Must follow the hardware test, since it accepts AAC too; the format tells the shared FFmpeg
  // class which codec to run.
  if (codec_format == kAudioCodecAac || codec_format == kAudioCodecMp3)
    return std::make_unique<FFmpegAACDecoder>(codec_format);
  return nullptr;
}

}  // namespace zomirel::audio
