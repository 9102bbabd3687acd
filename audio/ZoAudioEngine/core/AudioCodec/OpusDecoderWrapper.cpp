/*
 * Answers questions about Opus packets, mostly from their headers and without decoding audio.
 * Estimates that have no packet to go by use last_frame_samples, which starts at 960 and is
 * updated by OpusDecoder.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoderWrapper.h"

#include <algorithm>

namespace zomirel::audio {

OpusDecoderWrapper::~OpusDecoderWrapper() {
  if (decoder != nullptr) opus_decoder_destroy(decoder);
}

// A set top bit in the first byte means CELT-only, which has no FEC. Otherwise each channel's
// header starts with one voice flag per 20 ms and then the FEC flag, n bits in all. At 20 ms n is
// 2, so mono tests bit 1 (mask 0x40) and stereo also bit 3 (0x10).
int OpusPacketHasFec(const uint8_t* packet, int32_t len, int32_t sample_rate) {
  if (packet == nullptr || len < 1 || sample_rate <= 0 || (packet[0] & 0x80)) return 0;
  const int spf = opus_packet_get_samples_per_frame(packet, sample_rate);
  const int duration = std::max(10, spf * 1000 / sample_rate);
  int n;
  if (duration == 10 || duration == 20) {
    n = 2;
  } else if (duration == 40) {
    n = 3;
  } else if (duration == 60) {
    n = 4;
  } else {
    return 0;
  }
  // 48 is the most frames an Opus packet can hold, and opus_packet_parse needs arrays of that
  // size.
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  unsigned char toc;
  if (opus_packet_parse(packet, len, &toc, frames, sizes, nullptr) <= 0 || sizes[0] < 2) return 0;
  const int channels = opus_packet_get_nb_channels(packet);
  for (int c = 0; c < channels; ++c) {
    const int bit = n - 1 + c * n;
    if (bit < 8 && (frames[0][0] & (0x80 >> bit))) return 1;
  }
  return 0;
}

int32_t OpusFecDurationEst(const uint8_t* packet, int32_t len, int32_t sample_rate) {
  if (!OpusPacketHasFec(packet, len, sample_rate)) return 0;
  const int spf = opus_packet_get_samples_per_frame(packet, sample_rate);
  // The bounds are sample counts, not times: 20 ms is 960 at 48 kHz but 320 at 16 kHz, which gives
  // 0.
  return (spf >= 480 && spf <= kOpusMaxFrameSamples) ? spf : 0;
}

int32_t OpusDurationEst(const OpusDecoderWrapper& w, const uint8_t* packet, int32_t len) {
  if (packet == nullptr || len < 1) return std::min(w.last_frame_samples, kOpusMaxFrameSamples);
  const int frames = opus_packet_get_nb_frames(packet, len);
  if (frames < 0 || w.sample_rate <= 0) return 0;
  // Two 60 ms frames at 48 kHz give 2 * 2880 = 5760, the upper limit.
  const int samples = frames * opus_packet_get_samples_per_frame(packet, w.sample_rate);
  return (samples >= 120 && samples <= kOpusMaxFrameSamples) ? samples : 0;
}

int32_t OpusPlcDuration(const OpusDecoderWrapper& w) { return std::min(w.last_frame_samples, kOpusMaxFrameSamples); }

int32_t OpusDecodeFec(const OpusDecoderWrapper& w, const uint8_t* packet, int32_t len) {
  return OpusPacketHasFec(packet, len, w.sample_rate) ? -1 : 0;
}

int32_t OpusGetChannels(const OpusDecoderWrapper& w) { return w.channels; }

}  // namespace zomirel::audio
