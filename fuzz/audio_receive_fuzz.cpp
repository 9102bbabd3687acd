// A remote user's audio packets as a real-time jitter buffer takes them in:
// the receive parser classifies each one, media goes into the packet buffer,
// FEC packets open decode groups against it and rebuilt packets go in too;
// packets leave the buffer to be parsed for decoding. Nothing may read
// outside a packet, and an attached payload must lie inside its packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "basic/utils/zog_logger.h"

using namespace zomirel;
using namespace zomirel::audio;

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}

void Store(PacketBuffer& buffer, const AudioFrame& frame) {
  auto record = Packet::FromFrame(frame);
  record->priority = kPacketPriorityMedia;
  buffer.InsertPacket(std::move(record));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  // The parser prints its refusals; the fuzzer needs none of them.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

// The input is a run of packets, each behind a one-byte length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TickTimer timer;
  PacketBuffer buffer(400, &timer);
  ZoCUlvoParser parser(&buffer);
  size_t pos = 0;
  int count = 0;
  while (pos < size && count < 64) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    // An exact-size owned copy, so the sanitizer sees any read past its end.
    AudioFrame frame(static_cast<int32_t>(len > 0 ? len : 1));
    if (len > 0) frame.AppendData(data + pos, static_cast<int32_t>(len));
    pos += len;
    ++count;
    frame.timestamp_ms = static_cast<uint32_t>(count) * 20;
    const int32_t result = parser.ParsePacket(&frame);
    int32_t level = 0;
    parser.CheckInbandFec(frame, &level);
    Check(level == 0 || level == 100 || level == 200);
    if (result == 0 && frame.frame_type != kAudioFrameFec && frame.frame_type != kAudioFrameEos &&
        frame.data_size > 0)
      Store(buffer, frame);
    parser.TryRecoverPackets(&frame);
    for (auto& rebuilt : parser.GetRecoveredPackets()) {
      Check(rebuilt->frame_type == kAudioFrameFec);
      Store(buffer, *rebuilt);
    }
    parser.ClearRecoveredPackets();
    parser.GetFecRatio();

    if (count % 3 == 0 && !buffer.Empty()) {
      auto record = buffer.GetNextPacket();
      const uint8_t* begin = record->payload.cdata();
      const uint8_t* end = begin + record->payload.size();
      if (parser.ParseMediaPacketWithPayload(*record) == 0 && record->frame.data_size > 0) {
        Check(record->frame.buffer >= begin && record->frame.buffer + record->frame.data_size <= end);
      }
    }
  }
  return 0;
}
