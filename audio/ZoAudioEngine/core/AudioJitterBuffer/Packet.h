// One received packet (or a placeholder for a frame whose redundant copy
// rides in a later packet) as the packet buffer keeps it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

// Decode modes handed to the decoders.
inline constexpr int32_t kPacketModePrimary = 0;
inline constexpr int32_t kPacketModeCopyOneBefore = 2;
inline constexpr int32_t kPacketModeCopyTwoBefore = 3;
inline constexpr int32_t kPacketModeNormal = 4;

// Priorities: 0, 2 and 3 are real packets, 1 and 4 placeholders.
inline constexpr int32_t kPacketPriorityCopyUsed = 0;
inline constexpr int32_t kPacketPriorityPlaceholderAfterNext = 1;
inline constexpr int32_t kPacketPriorityMedia = 2;
inline constexpr int32_t kPacketPriorityOther = 3;
inline constexpr int32_t kPacketPriorityPlaceholder = 4;

struct Packet {
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // A record of a received frame: its information and a copy of its bytes,
  // which the record's frame then views.
  static std::unique_ptr<Packet> FromFrame(const AudioFrame& frame);
  // Information, priority, mode, flag, internal sequence and nominal size of
  // `source`; the frame views the source's bytes, which stay the source's.
  static std::unique_ptr<Packet> ViewCopy(const Packet& source);

  // Points the frame's buffer at the payload (or at nothing).
  void ViewPayload();
  bool IsReal() const { return IsRealPriority(priority); }
  static bool IsRealPriority(int32_t p) { return p == 0 || p == 2 || p == 3; }
  uint32_t timestamp() const { return frame.timestamp_sample; }
  uint16_t sequence_number() const { return frame.seq_number; }

  int32_t decode_mode = 0;
  bool redundancy = false;
  int32_t priority = 0;
  int32_t secondary_priority = 0;
  AudioFrame frame;
  uint16_t internal_sequence_number = 0;
  ZoCopyOnWriteBuffer payload;
  uint32_t nominal_payload_size = 0;
};

using PacketList = std::list<std::unique_ptr<Packet>>;

// A is ordered before B (timestamp, then priorities or sequence number).
bool PacketOrderedBefore(const Packet& a, const Packet& b);

}  // namespace zomirel
