// Hands the up streams that share one channel key disjoint stretches of the
// 32-bit datagram sequence. The sequence, the packet type and the sender make
// the AES-GCM nonce of a media datagram, so two streams, or two room entries,
// that reached the same number under one key would reuse a nonce and give the
// key away.
//
// The space is cut into kSlotCount slots of kSlotSize numbers from a random
// base; a draw takes a random free slot and starts at a random offset in its
// first quarter, so a stream's numbers cannot be guessed (a slot may span the
// wrap to 0). The state (base and used slots) belongs with the key: it is kept
// in the token record, in memory and in the stored encoding, and a slot once
// drawn is never drawn again under that key. Not locked: the room core uses
// it on its work thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zomirel {

class MediaSeqAllocator {
 public:
  static constexpr uint32_t kSlotCount = 256;
  static constexpr uint64_t kSlotSize = uint64_t{1} << 24;
  static constexpr uint64_t kMaxStartOffset = kSlotSize / 4;
  static constexpr uint8_t kStateVersion = 1;
  // Version, base (BE32), used-slot bitmap.
  static constexpr size_t kStateBytes = 1 + 4 + kSlotCount / 8;

  // The numbers start, start + 1, ... up to end (exclusive); start lies below
  // 2^32 and end may pass it, as only the low 32 bits go on the wire.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t size() const { return end > start ? end - start : 0; }
  };

  enum class StateCheck { kUsable, kMissing, kCorrupt, kUsedUp };

  // A new key's allocator: random base, nothing drawn.
  static MediaSeqAllocator Fresh();
  // What a stored state is worth: only a usable one may keep its key.
  static StateCheck Check(const std::string& state);
  // False, and `out` untouched, unless Check says kUsable.
  static bool Restore(const std::string& state, MediaSeqAllocator* out);
  std::string State() const;

  // False when every slot is taken: the key must then be replaced.
  bool Draw(Range* out);
  // Takes every slot that `range` touches: numbers handed out under an
  // earlier key that may still go out (a late packet, a resend) under this
  // one.
  void Reserve(const Range& range);
  // Takes every slot that overlaps a slot `other` has taken: two states of
  // one key (the one in memory and a stored one) make one that continues
  // after both.
  void Absorb(const MediaSeqAllocator& other);
  uint32_t FreeSlots() const;
  uint32_t base() const { return base_; }

 private:
  static uint64_t RandomBelow(uint64_t bound);
  bool Used(uint32_t slot) const { return (used_[slot / 8] >> (slot % 8)) & 1u; }
  void Take(uint32_t slot) { used_[slot / 8] = static_cast<uint8_t>(used_[slot / 8] | (1u << (slot % 8))); }

  uint32_t base_ = 0;
  std::array<uint8_t, kSlotCount / 8> used_{};
};

}  // namespace zomirel
