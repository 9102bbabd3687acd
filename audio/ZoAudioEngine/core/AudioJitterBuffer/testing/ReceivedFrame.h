// Test-only: a packet as the receive path hands it to a jitter buffer, for
// the jitter buffers' tests and benchmarks alike.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"

namespace zomirel::test {

// The whole packet in the buffer, the header's information filled in by the
// packet parser, arrival stamped at `timestamp_ms`.
inline std::unique_ptr<AudioFrame> ReceivedFrame(const std::vector<uint8_t>& packet, uint32_t timestamp_ms) {
  auto frame = std::make_unique<AudioFrame>(static_cast<int32_t>(packet.size()));
  frame->AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  TickTimer timer;
  PacketBuffer scratch(1000, &timer);
  audio::ZoCUlvoParser reader(&scratch);
  AudioFrame info(static_cast<int32_t>(packet.size()));
  info.AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  reader.ParsePacket(&info);
  frame->CopyInfoFrom(info);
  frame->data_size = static_cast<int32_t>(packet.size());
  frame->has_ulvo_header = true;
  // The parser marks only FEC and end-of-stream packets; the rest is media.
  if (frame->frame_type == 0) frame->frame_type = kAudioFrameMedia;
  frame->timestamp_ms = timestamp_ms;
  return frame;
}

}  // namespace zomirel::test
