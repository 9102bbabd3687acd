/*
 * Separates a redundant Opus payload into its parts. A cheap bounds check on the length bytes
 * comes first, then libopus parses the whole payload and each part. The resulting pointers refer
 * into the caller's buffer, so they last no longer than it does.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"

#include <opus.h>

namespace zomirel::audio {
namespace {

bool ValidOpusPacket(const uint8_t* data, int32_t len) {
  if (data == nullptr || len < 1) return false;
  unsigned char toc = 0;
  // 48 is the largest number of frames one Opus packet can hold, so the parse cannot overrun these
  // arrays.
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  int payload_offset = 0;
  return opus_packet_parse(data, len, &toc, frames, sizes, &payload_offset) > 0;
}

}  // namespace

bool OpusRedundancyLayoutFits(const uint8_t* p, int32_t len) {
  if (p == nullptr || len < 4 || p[0] != kOpusRedundancyMarker) return false;
  const int32_t a = p[1];
  // Ensures that the second length byte, at index a + 2, can be read.
  if (len <= a + 2) return false;
  const int32_t b = p[a + 2];
  // Leaves at least one byte for the primary frame: with a = 10 and b = 20, len must be 34 or
  // more.
  return len > a + b + 3;
}

bool SplitOpusRedundancy(const uint8_t* p, int32_t len, OpusRedundantPayload* out) {
  if (out == nullptr || !OpusRedundancyLayoutFits(p, len)) return false;
  // An ordinary packet is always read as one.
  if (ValidOpusPacket(p, len)) return false;
  const int32_t a = p[1];
  const int32_t b = p[a + 2];
  OpusRedundantPayload parts;
  parts.two_before = a > 0 ? p + 2 : nullptr;
  parts.two_before_len = a;
  parts.one_before = b > 0 ? p + a + 3 : nullptr;
  parts.one_before_len = b;
  parts.primary = p + a + b + 3;
  parts.primary_len = len - a - b - 3;
  // Empty copies are allowed and skip the check; the primary frame must always parse. Nothing is
  // written to out until all parts pass.
  if (a > 0 && !ValidOpusPacket(parts.two_before, a)) return false;
  if (b > 0 && !ValidOpusPacket(parts.one_before, b)) return false;
  if (!ValidOpusPacket(parts.primary, parts.primary_len)) return false;
  *out = parts;
  return true;
}

}  // namespace zomirel::audio
