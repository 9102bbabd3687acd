// One encoded audio frame passed between the audio engine and the network.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

struct EncodedAudioPacket {
  static constexpr uint32_t kMediaFrame = 1;

  uint32_t timestamp = 0;  // ms
  uint16_t sequence_number = 0;
  uint32_t stream_format = 0;
  uint32_t codec_format = 0;
  uint32_t packet_type = 0;
  uint32_t frame_type = kMediaFrame;  // any other value: an audio FEC frame
  ZoCopyOnWriteBuffer payload;
  uint8_t has_header = 0;  // the payload starts with the audio packet header
};

}  // namespace zomirel
