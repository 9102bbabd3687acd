// Remote audio reaches the decoders: AAC and MP3 through FFmpeg, AAC
// through the fixed-format decoder, and Opus. Garbage must give a failure,
// never a crash or a read past the packet. The first byte picks the decoder
// (bits 0-1) and says whether every packet is led by a decode-mode byte
// (bit 5: the redundant-copy modes of loss recovery), the next two are the
// AAC configuration, the rest is cut into packets by one-byte lengths. Opus
// packets also go through the loss-recovery helpers the jitter buffer uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoderWrapper.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"
#include "basic/utils/zog_logger.h"

using namespace zomirel;
using namespace zomirel::audio;

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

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

  static const int kModes[5] = {kAudioDecodeModeNormal, kAudioDecodeModePrimary, kAudioDecodeModeCopyOneBefore,
                                kAudioDecodeModeCopyTwoBefore, 1};
  const bool with_modes = (data[0] & 0x20) != 0;
  size_t pos = 3;
  while (pos < size) {
    int mode = kAudioDecodeModeNormal;
    if (with_modes) {
      mode = kModes[data[pos] % 5];
      if (++pos >= size) break;
    }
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
    dec->DoDecode(in, out, mode);
    if (format == kAudioCodecOpus && !packet.empty()) {
      const int32_t len = static_cast<int32_t>(packet.size());
      const int32_t fec = OpusFecDurationEst(packet.data(), len, first.sample_rate);
      if (fec != 0) Check(fec >= 480 && fec <= kOpusMaxFrameSamples);
      OpusRedundantPayload parts;
      if (SplitOpusRedundancy(packet.data(), len, &parts)) {
        Check(parts.primary_len >= 0 && parts.primary_len <= len);
        Check(parts.one_before_len >= 0 && parts.one_before_len <= len);
        Check(parts.two_before_len >= 0 && parts.two_before_len <= len);
      }
    }
  }
  return 0;
}
