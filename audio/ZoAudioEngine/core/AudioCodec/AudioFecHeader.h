// The Reed-Solomon packet that audio FEC packets carry, and its parsed head.
//
// RS packet, Len + 12 bytes: 0x01, "RS", Len (2), Id (1), N (1), M (1), the
// sequence number of media packet Id - N (2), Len parity bytes, "CD".
// Multi-byte fields are big-endian.
#pragma once

#include <cstdint>

namespace zomirel::audio {

inline constexpr int32_t kRSPacketOverhead = 12;
inline constexpr int32_t kRSHeadSize = 10;
inline constexpr uint8_t kRSPacketType = 0x01;
inline constexpr int32_t kRSSlotSize = 2048;
inline constexpr int32_t kRSMaxMediaPackets = 10;
inline constexpr int32_t kRSMaxFecPackets = 20;

// Result codes of the code.
inline constexpr int32_t kRSErrNoMedia = 32770;
inline constexpr int32_t kRSErrTooFewPackets = 32771;
inline constexpr int32_t kRSErrDuplicateId = 32774;
inline constexpr int32_t kRSErrBadParameters = 32776;
inline constexpr int32_t kRSErrEncodeArguments = 32783;

struct AudioFecHeader {
  uint16_t Len = 0;
  uint8_t Id = 0;
  uint8_t N = 0;
  uint8_t M = 0;
  uint16_t base_seq = 0;
  uint8_t type = 0;
  uint32_t timestamp = 0;
};

// The code's own limits: type 1, Len 1..2035, Id <= 29, N 1..10, M <= 20,
// N + M <= 29. Returns 0 or 32776.
int32_t CheckRSParameters(const AudioFecHeader& header);

// Reads the head of a received RS packet into `header` (base = sequence +
// N - Id) and applies the receiver's tighter limits (Id < 20, M <= 10,
// N + M <= 19) and the sync bytes, printing the reason of a refusal to
// standard output. Never reads past `len`.
bool CheckRSHeader(const uint8_t* packet, int32_t len, AudioFecHeader* header);

}  // namespace zomirel::audio
