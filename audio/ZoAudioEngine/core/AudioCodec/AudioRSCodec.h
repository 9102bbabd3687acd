// Packet-level Reed-Solomon erasure code over GF(256) (polynomial 0x11D,
// generator 2) with a Cauchy parity matrix: parity row i, column j is
// 1 / ((m + j) XOR i). Any k of the k data and m parity packets give back
// the data.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecHeader.h"

namespace zomirel::audio {

class AudioRSCodec {
 public:
  AudioRSCodec();

  uint8_t Mul(uint8_t a, uint8_t b) const;
  // Division by zero gives 0, like a zero operand.
  uint8_t Div(uint8_t a, uint8_t b) const;
  uint8_t ParityCoefficient(int m, int i, int j) const;

  // Computes m parity packets of `len` bytes over k data packets.
  // 0, or 32783 for null buffers, k outside 1..10, m above 20 or len above
  // 2048.
  int32_t Encode(const uint8_t* const* data, uint8_t* const* parity, int k, int m, int len) const;

  // Rebuilds the group's k data packets into `output` (k x Len bytes, Len
  // capped at 2048) from the first k usable slots (slot data of 2048 bytes
  // each). 0, or 32776 bad arguments or slot header, 32770 no media
  // packets, 32771 too few packets, 32774 a repeated Id.
  int32_t Decode(const AudioFecHeader& group, const AudioFecHeader* slot_headers, const uint8_t* const* slots,
                 int slot_count, uint8_t* output) const;

 private:
  uint32_t exp_[256];
  uint32_t log_[256];
};

}  // namespace zomirel::audio
