/*
 * Builds packet records and defines their order. FromFrame copies the received bytes into the
 * payload and views them, while ViewCopy borrows the source's bytes and leaves its own payload
 * empty. The order rests on wrapping differences, so it holds across the wrap of timestamps and
 * sequence numbers.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"

namespace zomirel {

std::unique_ptr<Packet> Packet::FromFrame(const AudioFrame& frame) {
  auto packet = std::make_unique<Packet>();
  packet->frame.CopyInfoFrom(frame);
  if (frame.buffer != nullptr && frame.data_size > 0) {
    packet->payload.SetData(frame.buffer, static_cast<uint64_t>(frame.data_size));
  }
  packet->ViewPayload();
  return packet;
}

// The source must outlive the copy and keep its payload unchanged, or the frame's pointer dangles.
std::unique_ptr<Packet> Packet::ViewCopy(const Packet& source) {
  auto packet = std::make_unique<Packet>();
  packet->frame.CopyInfoFrom(source.frame);
  packet->priority = source.priority;
  packet->secondary_priority = source.secondary_priority;
  packet->decode_mode = source.decode_mode;
  packet->redundancy = source.redundancy;
  packet->internal_sequence_number = source.internal_sequence_number;
  packet->nominal_payload_size = source.nominal_payload_size;
  if (!source.payload.empty()) {
    packet->frame.SetBuffer(const_cast<uint8_t*>(source.payload.cdata()),
                            static_cast<int32_t>(source.payload.size()), false);
  } else {
    packet->frame.SetBuffer(nullptr, 0, false);
  }
  return packet;
}

void Packet::ViewPayload() {
  if (payload.empty()) {
    frame.SetBuffer(nullptr, 0, false);
  } else {
    // The frame only views: the bytes stay owned by the payload.
    frame.SetBuffer(const_cast<uint8_t*>(payload.cdata()), static_cast<int32_t>(payload.size()), false);
  }
}

bool PacketOrderedBefore(const Packet& a, const Packet& b) {
  // With a at 0xFFFFFFF0 and b at 0x10 the difference wraps to 0x20, so a comes first.
  if (a.timestamp() != b.timestamp()) {
    return static_cast<uint32_t>(b.timestamp() - a.timestamp()) < 0x7FFFFFFFu;
  }
  if (a.sequence_number() == b.sequence_number()) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.secondary_priority < b.secondary_priority;
  }
  return static_cast<uint16_t>(b.sequence_number() - a.sequence_number()) < 32767;
}

}  // namespace zomirel
