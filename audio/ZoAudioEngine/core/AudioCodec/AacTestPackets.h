// Test helper: raw AAC-LC packets of a PCM signal, through the converter
// the AAC encoder uses, drained to the end.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHWCore.h"

namespace zomirel::audio::testing_aac {

inline std::vector<std::vector<uint8_t>> EncodeAacPackets(int32_t rate, int32_t channels,
                                                          const std::vector<int16_t>& pcm) {
  std::vector<std::vector<uint8_t>> packets;
  AACEncoderHWCore core;
  if (!core.createAudioConvert(AudioStreamBasicDescription{rate, channels, 16})) return packets;
  const size_t per_frame = 1024 * static_cast<size_t>(channels);
  for (size_t off = 0; off + per_frame <= pcm.size(); off += per_frame) {
    const int32_t n = core.encodeBuffer(reinterpret_cast<const uint8_t*>(pcm.data() + off),
                                        static_cast<int32_t>(per_frame * 2));
    if (n > 0) packets.emplace_back(core.aacBuf(), core.aacBuf() + n);
  }
  int32_t n;
  while ((n = core.flush()) > 0) packets.emplace_back(core.aacBuf(), core.aacBuf() + n);
  return packets;
}

}  // namespace zomirel::audio::testing_aac
