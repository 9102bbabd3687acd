/*
 * Checks that no number can be handed out twice under one key: across draws, after a restore,
 * after reserving earlier ranges and after joining two states. The helpers compare ranges on the
 * 32-bit circle and build stored states byte by byte, without using State(). Tests that need exact
 * slots restore a chosen base, and the others start from a random one and drain the allocator.
 */
#include "qumo/src/Signaling/MediaSeqAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zomirel {
namespace media_seq_allocator_test {

using Range = MediaSeqAllocator::Range;

// The first number past the 32-bit space; a Range may end beyond it, but its start stays below.
constexpr uint64_t kSpace = uint64_t{1} << 32;

// The range as intervals of [0, 2^32), split at the wrap.
std::vector<std::pair<uint64_t, uint64_t>> Pieces(const Range& r) {
  // A range that ends exactly at 2^32 has not wrapped and stays whole. One from 0xFFFFFFF0 with
  // 0x20 numbers becomes [0xFFFFFFF0, 2^32) and [0, 0x10).
  if (r.end <= kSpace) return {{r.start, r.end}};
  return {{r.start, kSpace}, {0, r.end - kSpace}};
}

bool Overlap(const Range& a, const Range& b) {
  for (const auto& [a0, a1] : Pieces(a)) {
    for (const auto& [b0, b1] : Pieces(b)) {
      // The intervals are half-open, so [0, 10) and [10, 20) only touch and do not overlap.
      if (a0 < b1 && b0 < a1) return true;
    }
  }
  return false;
}

// Where a number lies in the allocator's slots.
uint64_t SlotOf(const MediaSeqAllocator& allocator, uint64_t number) {
  // The mask lets callers pass a number beyond 2^32, such as the last one of a range that wraps.
  return ((number - allocator.base()) & 0xFFFFFFFFull) / MediaSeqAllocator::kSlotSize;
}

// Writes the layout out by hand: version, base with the high byte first, then one bit per slot,
// lowest bit first. Slot 10 is bit 2 of byte 6.
std::string StateWith(uint32_t base, const std::vector<uint32_t>& used) {
  std::string state(MediaSeqAllocator::kStateBytes, '\0');
  state[0] = static_cast<char>(MediaSeqAllocator::kStateVersion);
  for (int i = 0; i < 4; ++i) state[1 + i] = static_cast<char>(base >> (24 - 8 * i));
  for (uint32_t slot : used) state[5 + slot / 8] = static_cast<char>(state[5 + slot / 8] | (1 << (slot % 8)));
  return state;
}

TEST(MediaSeqAllocatorTest, EveryDrawIsDisjointInsideOneSlotUntilNoneIsLeft) {
  MediaSeqAllocator allocator = MediaSeqAllocator::Fresh();
  std::vector<Range> drawn;
  std::set<uint64_t> slots;
  Range range;
  while (allocator.Draw(&range)) {
    ASSERT_LT(range.start, kSpace);
    // Starts in the first quarter of its slot and runs to the slot's end.
    const uint64_t into = (range.start - allocator.base()) & (MediaSeqAllocator::kSlotSize - 1);
    EXPECT_LT(into, MediaSeqAllocator::kMaxStartOffset);
    EXPECT_EQ(range.size(), MediaSeqAllocator::kSlotSize - into);
    // `end` is exclusive and already belongs to the next slot, hence the minus one.
    EXPECT_EQ(SlotOf(allocator, range.start), SlotOf(allocator, range.end - 1));
    slots.insert(SlotOf(allocator, range.start));
    drawn.push_back(range);
    // Ends the loop if Draw never reports that the slots have run out.
    ASSERT_LE(drawn.size(), MediaSeqAllocator::kSlotCount);
  }
  EXPECT_EQ(drawn.size(), MediaSeqAllocator::kSlotCount);
  // 256 draws in 256 different slots mean that each slot was drawn once.
  EXPECT_EQ(slots.size(), MediaSeqAllocator::kSlotCount);
  EXPECT_EQ(allocator.FreeSlots(), 0u);
  for (size_t i = 0; i < drawn.size(); ++i) {
    for (size_t j = i + 1; j < drawn.size(); ++j) {
      ASSERT_FALSE(Overlap(drawn[i], drawn[j])) << i << " " << j;
    }
  }
  // Drawn in no fixed order: the first slots taken are not simply 0, 1, 2.
  std::vector<uint64_t> first;
  for (size_t i = 0; i < 3; ++i) first.push_back(SlotOf(allocator, drawn[i].start));
  // A uniform draw gives exactly 0, 1, 2 about once in 16.6 million runs.
  EXPECT_NE(first, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(MediaSeqAllocator::Check(allocator.State()), MediaSeqAllocator::StateCheck::kUsedUp);
}

TEST(MediaSeqAllocatorTest, ARestoredStateContinuesAfterEveryEarlierDraw) {
  MediaSeqAllocator first = MediaSeqAllocator::Fresh();
  std::vector<Range> before(10);
  for (Range& r : before) ASSERT_TRUE(first.Draw(&r));

  MediaSeqAllocator restored;
  ASSERT_TRUE(MediaSeqAllocator::Restore(first.State(), &restored));
  // The base has to survive as well as the bitmap, because the same bits over another base would
  // stand for other numbers.
  EXPECT_EQ(restored.base(), first.base());
  EXPECT_EQ(restored.State(), first.State());
  EXPECT_EQ(restored.FreeSlots(), MediaSeqAllocator::kSlotCount - 10);
  Range r;
  // Drains the remaining 246 slots, so the check does not depend on which ones come up first.
  while (restored.Draw(&r)) {
    for (const Range& old : before) ASSERT_FALSE(Overlap(old, r));
  }
  // Two new keys start their spaces at different places.
  EXPECT_NE(MediaSeqAllocator::Fresh().base(), MediaSeqAllocator::Fresh().base());
}

TEST(MediaSeqAllocatorTest, StoredStatesAreJudgedBeforeAKeyIsKept) {
  using Check = MediaSeqAllocator::StateCheck;
  std::vector<uint32_t> all(MediaSeqAllocator::kSlotCount);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  std::string bad_version = StateWith(7, {});
  bad_version[0] = 2;
  // The state of all 0xFF bytes has a full bitmap, yet it counts as corrupt and not as used up,
  // because the version byte is judged first. Slots 0 and 255 are the two ends of the bitmap.
  const std::vector<std::pair<std::string, Check>> cases = {
      {"", Check::kMissing},
      {StateWith(7, {}), Check::kUsable},
      {StateWith(7, {0, 255}), Check::kUsable},
      {StateWith(7, {}).substr(1), Check::kCorrupt},
      {StateWith(7, {}) + "x", Check::kCorrupt},
      {bad_version, Check::kCorrupt},
      {std::string(MediaSeqAllocator::kStateBytes, '\xff'), Check::kCorrupt},
      {StateWith(7, all), Check::kUsedUp},
  };
  for (const auto& [state, expected] : cases) {
    SCOPED_TRACE(state.size());
    EXPECT_EQ(MediaSeqAllocator::Check(state), expected);
    MediaSeqAllocator out;
    // A used-up state is refused as well, although it is well formed.
    EXPECT_EQ(MediaSeqAllocator::Restore(state, &out), expected == Check::kUsable);
  }
}

TEST(MediaSeqAllocatorTest, ReservedNumbersOfAnEarlierKeyAreNeverDrawn) {
  // A base just below the wrap puts slot 0 across it.
  MediaSeqAllocator allocator;
  ASSERT_TRUE(MediaSeqAllocator::Restore(StateWith(0xFFFFFF00u, {}), &allocator));
  const uint64_t slot = MediaSeqAllocator::kSlotSize;
  // Only the start is masked; the end may pass 2^32, as Range allows.
  const auto at = [](uint64_t from, uint64_t length) {
    const uint64_t start = from & 0xFFFFFFFFull;
    return Range{start, start + length};
  };
  struct Case {
    Range range;
    uint32_t slots_taken;
  };
  const Case cases[] = {
      // Inside slot 3; across slots 5 and 6; across the wrap in slot 0.
      {at(0xFFFFFF00ull + 3 * slot + 10, 10), 1},
      {at(0xFFFFFF00ull + 5 * slot + slot / 2, slot), 2},
      {at(0xFFFFFFF0ull, 0x20), 1},
  };
  // One allocator takes all three ranges and their slots are distinct, so the counts add up: 255,
  // 253, then 252 free.
  uint32_t taken = 0;
  for (const Case& c : cases) {
    allocator.Reserve(c.range);
    taken += c.slots_taken;
    EXPECT_EQ(allocator.FreeSlots(), MediaSeqAllocator::kSlotCount - taken);
  }
  Range r;
  while (allocator.Draw(&r)) {
    for (const Case& c : cases) ASSERT_FALSE(Overlap(c.range, r));
  }
  // Two states of one key join: with the same base slot for slot, with
  // another base every overlapping slot.
  MediaSeqAllocator same;
  ASSERT_TRUE(MediaSeqAllocator::Restore(StateWith(0xFFFFFF00u, {9, 10}), &same));
  MediaSeqAllocator other_base;
  // The sum wraps to base 0x007FFF00, half a slot further on. Slot 20 there covers the second half
  // of slot 20 and the first half of slot 21 here.
  ASSERT_TRUE(MediaSeqAllocator::Restore(StateWith(static_cast<uint32_t>(0xFFFFFF00ull + slot / 2), {20}), &other_base));
  MediaSeqAllocator joined;
  ASSERT_TRUE(MediaSeqAllocator::Restore(StateWith(0xFFFFFF00u, {}), &joined));
  joined.Absorb(same);
  joined.Absorb(other_base);
  // Comparing whole states also shows that joining leaves the base alone.
  EXPECT_EQ(joined.State(), StateWith(0xFFFFFF00u, {9, 10, 20, 21}));

  MediaSeqAllocator whole;
  ASSERT_TRUE(MediaSeqAllocator::Restore(StateWith(0, {}), &whole));
  // 2^32 numbers exceed 255 slots, so this takes the path that fills the bitmap at once.
  whole.Reserve(Range{0, kSpace});
  EXPECT_EQ(whole.FreeSlots(), 0u);
}

}  // namespace media_seq_allocator_test
}  // namespace zomirel
