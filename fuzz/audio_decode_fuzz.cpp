// Remote audio reaches the decoders: AAC and MP3 through FFmpeg, AAC
// through the fixed-format decoder, and Opus. Garbage must give a failure,
// never a crash or a read past the packet. The first byte picks the decoder,
// the next two are the AAC configuration, the rest is cut into packets by
// one-byte lengths.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "basic/utils/zog_logger.h"

using namespace zomirel;
using namespace zomirel::audio;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int32_t kFormats[4] = {kAudioCodecAac, kAudioCodecAac, kAudioCodecMp3, kAudioCodecOpus};
  const int pick = data[0] & 3;
  const int32_t format = kFormats[pick];
  auto dec = AudioDecoderFactory::CreateDecoder(format, pick == 1);
  if (!dec) return 0;

  // A configuration of one or two bytes, exactly sized.
  const size_t config_len = (data[0] & 16) ? 1 : 2;
  std::vector<uint8_t> config(data + 1, data + 1 + config_len);
  AudioFrame first;
  first.codec_format = format;
  first.packet_type = kAudioPacketTypeAacConfig;
  first.sample_rate = (data[0] & 4) ? 48000 : 16000;
  first.channels = (data[0] & 8) ? 2 : 1;
  first.SetBuffer(config.data(), static_cast<int32_t>(config_len), false);
  dec->Init(first);
  AudioFrame cfg_out;
  if (format == kAudioCodecAac) dec->DoDecode(first, cfg_out, kAudioDecodeModeNormal);

  size_t pos = 3;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    std::vector<uint8_t> packet(data + pos, data + pos + n);  // exact size for the sanitizer
    pos += n;
    AudioFrame in;
    in.codec_format = format;
    in.sample_rate = first.sample_rate;
    in.channels = first.channels;
    if (!packet.empty()) in.SetBuffer(packet.data(), static_cast<int32_t>(packet.size()), false);
    AudioFrame out;
    dec->DoDecode(in, out, kAudioDecodeModeNormal);
  }
  return 0;
}
