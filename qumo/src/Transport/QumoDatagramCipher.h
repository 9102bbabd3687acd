// The AES-GCM transform of datagram bodies, kept apart from the channel so
// that it runs without a socket: heads stay plain, the body becomes
// ciphertext followed by the tag, the last byte stays last and the length
// field is rewritten.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel {

class QumoDatagramCipher {
 public:
  static constexpr uint32_t kIvLength = 12;
  // AES-128 on the first 16 key bytes, whatever the key's length.
  static constexpr uint32_t kCipherKeySize = 16;

  // Media: datagram bytes 3-14 (sequence, packet type, six tiny-id bytes).
  // Frames: the head length field and the first 8 head bytes, zeros after a
  // shorter head.
  static ZoCopyOnWriteBuffer MakeIV(UdpPacketKind kind, const ZoCopyOnWriteBuffer& packet,
                                    uint32_t body_offset);
  // The same into kIvLength bytes at `iv`.
  static void FillIV(UdpPacketKind kind, const uint8_t* data, uint64_t size, uint32_t body_offset,
                     uint8_t* iv);
  // False (logged) when the datagram must not be sent: kind 0, an empty body,
  // a cipher failure, or a media packet that would outgrow its length field.
  // Each thread keeps the keyed cipher of its last few (key, tag length)
  // pairs, so the body is sealed in place at the cost of a new IV.
  static bool Encrypt(ZoCopyOnWriteBuffer* packet, const ZoCopyOnWriteBuffer& key,
                      uint32_t tag_length);
  // `kind`, `body_length` and `body_offset` as ParseUdpPacket gave them. False
  // (logged) when the datagram must be dropped; an empty body passes as it
  // arrived.
  static bool Decrypt(ZoCopyOnWriteBuffer* packet, UdpPacketKind kind, uint64_t body_length,
                      uint32_t body_offset, const ZoCopyOnWriteBuffer& key, uint32_t tag_length);
};

}  // namespace zomirel
