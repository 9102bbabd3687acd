/*
 * Keeps a bitmap of 256 slots laid around the 32-bit circle from base_. Draw goes from a free slot
 * to numbers, while Reserve and Absorb go from numbers back to slots; these three only set bits
 * and never clear one. State and Restore carry base and bitmap as 37 bytes, with Check as the gate
 * before anything is read back.
 */
#include "qumo/src/Signaling/MediaSeqAllocator.h"

#include <openssl/rand.h>

#include <bit>
#include <random>

#include "basic/utils/zog_logger.h"

namespace zomirel {

uint64_t MediaSeqAllocator::RandomBelow(uint64_t bound) {
  // Bounds 0 and 1 leave only 0 as an answer, and returning here keeps the modulo from dividing by
  // zero.
  if (bound <= 1) return 0;
  uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    ZOC_LOGW("MediaSeqAllocator: no random bytes from the crypto library, using the system's");
    std::random_device device;
    value = (uint64_t{device()} << 32) | device();
  }
  // Bounds stay at or below 2^32, so the modulo bias is below 2^-32.
  return value % bound;
}

MediaSeqAllocator MediaSeqAllocator::Fresh() {
  MediaSeqAllocator allocator;
  allocator.base_ = static_cast<uint32_t>(RandomBelow(uint64_t{1} << 32));
  return allocator;
}

MediaSeqAllocator::StateCheck MediaSeqAllocator::Check(const std::string& state) {
  if (state.empty()) return StateCheck::kMissing;
  if (state.size() != kStateBytes || static_cast<uint8_t>(state[0]) != kStateVersion) {
    return StateCheck::kCorrupt;
  }
  // The bitmap starts at byte 5, after the version and the base. One byte other than 0xFF proves a
  // free slot.
  for (size_t i = 5; i < kStateBytes; ++i) {
    if (static_cast<uint8_t>(state[i]) != 0xFF) return StateCheck::kUsable;
  }
  return StateCheck::kUsedUp;
}

bool MediaSeqAllocator::Restore(const std::string& state, MediaSeqAllocator* out) {
  if (out == nullptr || Check(state) != StateCheck::kUsable) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(state.data());
  out->base_ = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) |
               (uint32_t{bytes[3]} << 8) | bytes[4];
  for (size_t i = 0; i < out->used_.size(); ++i) out->used_[i] = bytes[5 + i];
  return true;
}

std::string MediaSeqAllocator::State() const {
  std::string state(kStateBytes, '\0');
  state[0] = static_cast<char>(kStateVersion);
  for (int i = 0; i < 4; ++i) state[1 + i] = static_cast<char>(base_ >> (24 - 8 * i));
  for (size_t i = 0; i < used_.size(); ++i) state[5 + i] = static_cast<char>(used_[i]);
  return state;
}

uint32_t MediaSeqAllocator::FreeSlots() const {
  uint32_t used = 0;
  for (uint8_t byte : used_) used += static_cast<uint32_t>(std::popcount(byte));
  return kSlotCount - used;
}

bool MediaSeqAllocator::Draw(Range* out) {
  const uint32_t free = FreeSlots();
  if (out == nullptr || free == 0) return false;
  // `pick` is the number of free slots to pass over: with slots 0 and 2 used and pick 1, the loop
  // passes slot 1 and stops at 3. As pick is below `free`, it breaks before kSlotCount and Take
  // stays in bounds.
  uint64_t pick = RandomBelow(free);
  uint32_t slot = 0;
  for (; slot < kSlotCount; ++slot) {
    if (Used(slot)) continue;
    if (pick == 0) break;
    --pick;
  }
  Take(slot);
  const uint64_t offset = RandomBelow(kMaxStartOffset);
  const uint64_t slot_start = (uint64_t{base_} + uint64_t{slot} * kSlotSize) & 0xFFFFFFFFull;
  out->start = (slot_start + offset) & 0xFFFFFFFFull;
  out->end = out->start + (kSlotSize - offset);
  return true;
}

void MediaSeqAllocator::Reserve(const Range& range) {
  if (range.size() == 0) return;
  const uint64_t count = range.size();
  // A range this long touches every slot. It could also end in the slot it began in, where the
  // loop below would stop after one step.
  if (count > kSlotSize * (kSlotCount - 1)) {
    used_.fill(0xFF);
    return;
  }
  // Distance from the base modulo 2^32: with base 0xFFFFFF00, number 0x10 gives 0x110, which is
  // slot 0.
  const uint64_t first = ((range.start & 0xFFFFFFFFull) - base_) & 0xFFFFFFFFull;
  const uint64_t last = (first + count - 1) & 0xFFFFFFFFull;
  uint32_t slot = static_cast<uint32_t>(first / kSlotSize);
  const uint32_t last_slot = static_cast<uint32_t>(last / kSlotSize);
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    Take(slot);
    if (slot == last_slot) break;
    slot = (slot + 1) % kSlotCount;
  }
}

void MediaSeqAllocator::Absorb(const MediaSeqAllocator& other) {
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    if (!other.Used(slot)) continue;
    // Unless the bases differ by whole slots, one slot of `other` covers parts of two slots here,
    // and both are taken.
    const uint64_t start = (uint64_t{other.base_} + uint64_t{slot} * kSlotSize) & 0xFFFFFFFFull;
    Reserve(Range{start, start + kSlotSize});
  }
}

}  // namespace zomirel
