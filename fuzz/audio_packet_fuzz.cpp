// Every received audio packet goes through the header reader, and every FEC
// packet through the RS header check and a decode group. None may read
// outside the packet, and what they hand out must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "basic/utils/zog_logger.h"

using namespace zomirel::audio;

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  // The RS check prints its refusals; the fuzzer needs none of them.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  std::vector<uint8_t> packet(data, data + size);
  const uint8_t* begin = packet.data();
  const uint8_t* end = begin + packet.size();
  const auto len = static_cast<int32_t>(packet.size());

  UlvoAudioHeaderReader r;
  UlvoAudioHeaderReader::Parse(size ? begin : nullptr, len, &r);
  UlvoCountPayloads(r);
  const uint8_t* p = nullptr;
  int32_t n = 0;
  // An oversized old-style control length answers 0 with no payload.
  for (int i = 0; i < 64 && r.NextPayload(&p, &n) == 0; ++i)
    Check((p == nullptr && n == 0) || (n >= 0 && p >= begin && p + n <= end));
  UlvoAudioHeaderReader::Parse(size ? begin : nullptr, len, &r);
  if (r.result == 0 && r.version == 3) {
    while (r.SkipLengthPrefix() == 0 && r.payload_len > 0) {
      Check(r.payload >= begin && r.payload + r.payload_len <= end);
      if (r.NextPayload(&p, &n) != 0) break;
    }
  }

  // The packet as an RS packet opening a group, then as media packets of it.
  AudioFecHeader h;
  if (CheckRSHeader(size ? begin : nullptr, len, &h)) {
    AudioFecDecodeGroup group(h);
    group.AddFecPacket(h, begin, len);
    for (int i = 0; i < h.N; ++i)
      if (static_cast<size_t>(i) * 7 < size)
        group.AddMediaPacket(static_cast<uint16_t>(h.base_seq + i + (i % 2)), begin + i * 7,
                             len - i * 7);
    if (group.Recover())
      for (int i = 0; i < h.N; ++i) Check(group.Output(i) != nullptr);
  }
  return 0;
}
