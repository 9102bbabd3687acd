// Opus payloads that carry redundant copies of earlier frames:
//   0xFD, a, copy of the frame two before (a bytes), b, copy of the frame
//   before (b bytes), the payload's own frame.
// 0xFD is also an ordinary Opus first byte (CELT fullband 20 ms, stereo,
// two equal frames), which 40 ms stereo encoding produces. A payload is only
// taken for this layout when it cannot be an ordinary packet and every part
// of the layout is itself a valid Opus packet.
#pragma once

#include <cstdint>

namespace zomirel::audio {

inline constexpr uint8_t kOpusRedundancyMarker = 0xFD;

struct OpusRedundantPayload {
  const uint8_t* two_before = nullptr;
  int32_t two_before_len = 0;
  const uint8_t* one_before = nullptr;
  int32_t one_before_len = 0;
  const uint8_t* primary = nullptr;
  int32_t primary_len = 0;
};

// The marker and both length bytes fit inside `len` (the loose test).
bool OpusRedundancyLayoutFits(const uint8_t* payload, int32_t len);
// True only when redundancy is beyond doubt (see above); fills `out`.
bool SplitOpusRedundancy(const uint8_t* payload, int32_t len, OpusRedundantPayload* out);

}  // namespace zomirel::audio
