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

// A raw frame in an ADTS header (no CRC) carrying the sampling-frequency
// index and channel configuration given; FFmpeg's decoder follows such
// in-band headers even in a raw stream.
inline std::vector<uint8_t> InAdts(const std::vector<uint8_t>& raw, int32_t rate_index, int32_t channels) {
  const size_t length = raw.size() + 7;
  std::vector<uint8_t> out = {0xFF,
                              0xF1,
                              static_cast<uint8_t>(1 << 6 | rate_index << 2 | channels >> 2),
                              static_cast<uint8_t>((channels & 3) << 6 | length >> 11),
                              static_cast<uint8_t>(length >> 3),
                              static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                              0xFC};
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace zomirel::audio::testing_aac
