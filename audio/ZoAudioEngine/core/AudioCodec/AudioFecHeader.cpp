/*
 * Parses and checks Reed-Solomon packet heads. CheckRSHeader turns received bytes into a header
 * under the receiver's limits, while CheckRSParameters applies the code's wider ones to headers
 * already in memory.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecHeader.h"

#include <cstdio>

namespace zomirel::audio {

int32_t CheckRSParameters(const AudioFecHeader& h) {
  if (h.type != kRSPacketType || h.Len < 1 || h.Len > 2035 || h.Id > 29 || h.N < 1 || h.N > 10 || h.M > 20 ||
      h.N + h.M > 29)
    return kRSErrBadParameters;
  return 0;
}

bool CheckRSHeader(const uint8_t* p, int32_t len, AudioFecHeader* header) {
  if (p == nullptr || header == nullptr || len < kRSHeadSize) {
    std::printf("[ERROR][FECDec] RS packet too short: %d!\n", len);
    return false;
  }
  AudioFecHeader h;
  h.type = p[0];
  h.Len = static_cast<uint16_t>((p[3] << 8) | p[4]);
  h.Id = p[5];
  h.N = p[6];
  h.M = p[7];
  const auto seq = static_cast<uint16_t>((p[8] << 8) | p[9]);
  // The packet carries the number of media packet Id - N, so the base is found modulo 65536: with
  // N 4, Id 7 and sequence 1, 1 + 4 - 7 wraps to 65534.
  h.base_seq = static_cast<uint16_t>(seq + h.N - h.Id);
  *header = h;
  // The header is already filled in here, so a refused packet can still change it. This test must
  // precede the trailer reads, whose last index is Len + 11.
  if (len < h.Len + kRSPacketOverhead) {
    std::printf("[ERROR][FECDec] RS packet too short: %d!\n", len);
    return false;
  }
  if (h.type != kRSPacketType) {
    std::printf("[ERROR][FECDec] RS type: %d!\n", h.type);
    return false;
  }
  if (h.Len < 1 || h.Len > 2035) {
    std::printf("[ERROR][FECDec] RS Len: %d!\n", h.Len);
    return false;
  }
  if (h.Id >= 20) {
    std::printf("[ERROR][FECDec] RS Id: %d!\n", h.Id);
    return false;
  }
  if (h.N < 1 || h.N > 10) {
    std::printf("[ERROR][FECDec] RS N: %d!\n", h.N);
    return false;
  }
  if (h.M > 10 || h.N + h.M > 19) {
    std::printf("[ERROR][FECDec] RS M: %d!\n", h.M);
    return false;
  }
  if (p[1] != 'R' && p[2] != 'S') {
    std::printf("[ERROR][CFECDec] Decode RS sync work fmt error.\n");
    return false;
  }
  if (p[10 + h.Len] != 'C' && p[11 + h.Len] != 'D') {
    std::printf("[ERROR][CFECDec] Decode CD sync work fmt error.\n");
    return false;
  }
  return true;
}

}  // namespace zomirel::audio
