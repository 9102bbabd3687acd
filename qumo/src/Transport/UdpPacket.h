// The three kinds of datagram exchanged with the information and access
// servers, their byte layouts as far as this subsystem reads and writes them,
// and the classifier run on every datagram sent and received.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_pb.h"

namespace zomirel {

enum UdpPacketKind : uint32_t {
  kUdpPacketUnknown = 0,
  kUdpPacketSignalFrame = 1,
  kUdpPacketUdtV2 = 2,
  kUdpPacketUdtV3 = 3,
};

// '{' BE32 head length, BE32 body length, head, body, '}'.
struct SignalFrame {
  static constexpr uint8_t kStart = 0x7B;
  static constexpr uint8_t kEnd = 0x7D;
  static constexpr uint32_t kHeadLengthOffset = 1;
  static constexpr uint32_t kBodyLengthOffset = 5;
  static constexpr uint32_t kHeadOffset = 9;
  static constexpr uint32_t kOverhead = 10;
};

// Media packets written by this client's up streams.
struct UdtPkgHeadV3 {
  static constexpr uint8_t kStx = 0x07;
  static constexpr uint8_t kEtx = 0x08;
  static constexpr uint32_t kLengthOffset = 1;
  static constexpr uint32_t kSequenceOffset = 3;
  static constexpr uint32_t kPacketTypeOffset = 7;
  static constexpr uint32_t kTinyIdOffset = 9;
  static constexpr uint32_t kRoomIdOffset = 17;
  static constexpr uint32_t kLocationIdOffset = 21;
  static constexpr uint32_t kStreamValueOffset = 25;
  static constexpr uint32_t kExtensionLengthOffset = 29;
  static constexpr uint32_t kExtensionOffset = 31;
  // Relative to the end of the extension.
  static constexpr uint32_t kStreamTypeAfterExtension = 35;
  static constexpr uint32_t kBodyAfterExtension = 37;
  static constexpr uint32_t kOverhead = 38;
};

// Media packets sent by the media servers.
struct UdtPkgHeadV2 {
  static constexpr uint8_t kStx = 0x02;
  static constexpr uint8_t kEtx = 0x03;
  static constexpr uint32_t kLengthOffset = 1;
  static constexpr uint32_t kSequenceOffset = 3;
  static constexpr uint32_t kPacketTypeOffset = 7;
  static constexpr uint32_t kTinyIdOffset = 9;
  static constexpr uint32_t kStreamValueOffset = 36;
  static constexpr uint32_t kExtensionLengthOffset = 40;
  static constexpr uint32_t kExtensionOffset = 42;
  // Its frame time (at 42 + E) is the one little-endian field of both layouts.
  static constexpr uint32_t kFrameTimeAfterExtension = 42;
  static constexpr uint32_t kStreamTypeAfterExtension = 46;
  static constexpr uint32_t kBodyAfterExtension = 48;
  static constexpr uint32_t kOverhead = 49;
};

// Classifies a datagram. Outputs that the kind does not give (and all of them
// for kind 0) keep the caller's values; tiny id and stream type come only
// from media packets. Null outputs are skipped. Reads nothing outside the
// `size` bytes.
UdpPacketKind ParseUdpPacket(const uint8_t* data, size_t size, uint64_t* body_length,
                             uint32_t* body_offset, uint64_t* tiny_id, uint32_t* stream_type);
UdpPacketKind ParseUdpPacket(const ZoCopyOnWriteBuffer& packet, uint64_t* body_length,
                             uint32_t* body_offset, uint64_t* tiny_id, uint32_t* stream_type);

// Replaces `frame` with one signaling frame of the given head and body
// (either may be empty), reusing its storage when nobody shares it. False,
// with `frame` cleared, when a length does not fit the 32-bit fields.
bool WriteSignalFrame(const uint8_t* head, size_t head_length, const uint8_t* body,
                      size_t body_length, ZoCopyOnWriteBuffer* frame);
// The frame of two encoder cursors, each holding `position` written bytes;
// what the protocol process packs every request with. Returns 0.
int packSignalFrame(const PbBuffer& head, const PbBuffer& body, ZoCopyOnWriteBuffer& packet);

}  // namespace zomirel
