// The libopus decoder state behind OpusDecoder, with the packet
// helpers the jitter buffer uses.
#pragma once

#include <opus.h>

#include <cstdint>

namespace zomirel::audio {

inline constexpr int32_t kOpusMaxFrameSamples = 5760;  // 120 ms at 48 kHz

struct OpusDecoderWrapper {
  ::OpusDecoder* decoder = nullptr;
  int32_t last_frame_samples = 960;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  // 2 when the last input was a 1- or 2-byte silence frame, else 0.
  int32_t audio_type = 0;

  OpusDecoderWrapper() = default;
  ~OpusDecoderWrapper();
  OpusDecoderWrapper(const OpusDecoderWrapper&) = delete;
  OpusDecoderWrapper& operator=(const OpusDecoderWrapper&) = delete;
};

// 1 when the packet's first frame carries in-band FEC data, else 0.
int OpusPacketHasFec(const uint8_t* packet, int32_t len, int32_t sample_rate);
// Samples the FEC data covers (480..5760), 0 without FEC.
int32_t OpusFecDurationEst(const uint8_t* packet, int32_t len, int32_t sample_rate);
// Samples the packet decodes to (120..5760, else 0); without data the last
// decoded frame's samples.
int32_t OpusDurationEst(const OpusDecoderWrapper& wrapper, const uint8_t* packet, int32_t len);
int32_t OpusPlcDuration(const OpusDecoderWrapper& wrapper);
// FEC decoding is not offered: -1 for a packet with FEC, else 0.
int32_t OpusDecodeFec(const OpusDecoderWrapper& wrapper, const uint8_t* packet, int32_t len);
int32_t OpusGetChannels(const OpusDecoderWrapper& wrapper);

}  // namespace zomirel::audio
