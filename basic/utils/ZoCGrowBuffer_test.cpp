/*
 * Checks a growable byte buffer through its public calls: how capacity is rounded, where position
 * and length end up, and what a failed or oversized request leaves behind. Each test fills its own
 * buffer with Append, makes the call in question and compares bytes, length, position or capacity.
 * Allocation failures come from a replacement reallocator driven by a global counter, so a test
 * using it has to set that counter before its first allocation.
 */
#include "basic/utils/ZoCGrowBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace zomirel {
namespace zo_c_grow_buffer_test {

// Ptr() is null until something is allocated, so an empty buffer returns early without using it.
// Passing the length keeps embedded zero bytes, which the gap tests compare.
std::string Contents(const ZoCGrowBuffer& buffer) {
  if (buffer.Length() == 0) return std::string();
  return std::string(static_cast<const char*>(buffer.Ptr()), buffer.Length());
}

bool TailIsZero(const ZoCGrowBuffer& buffer) {
  const char* p = static_cast<const char*>(buffer.Ptr());
  for (uint64_t i = buffer.Length(); i < buffer.Capacity(); ++i) {
    if (p[i] != '\0') return false;
  }
  return true;
}

// With a unit of 128, 1 + 127 bytes fill the first unit exactly and byte 129 brings the second.
// Grow counts from the capacity, not the length: 256 + 1 rounds up to 384, although 127 bytes were
// still free.
TEST(ZoCGrowBufferTest, GrowsByWholeUnitsAndZeroFillsTheTail) {
  ZoCGrowBuffer buffer(128);
  EXPECT_EQ(buffer.Capacity(), 0u);
  EXPECT_EQ(buffer.Ptr(), nullptr);
  ASSERT_TRUE(buffer.Append("a", 1));
  EXPECT_EQ(buffer.Capacity(), 128u);
  EXPECT_TRUE(TailIsZero(buffer));

  const std::string more(127, 'b');
  ASSERT_TRUE(buffer.Append(more.data(), more.size()));
  EXPECT_EQ(buffer.Capacity(), 128u);
  ASSERT_TRUE(buffer.Append("c", 1));  // the 129th byte
  EXPECT_EQ(buffer.Capacity(), 256u);
  EXPECT_EQ(buffer.Length(), 129u);
  EXPECT_EQ(buffer.Pos(), 129u);
  EXPECT_EQ(Contents(buffer), "a" + more + "c");
  EXPECT_TRUE(TailIsZero(buffer));

  ASSERT_TRUE(buffer.Grow(1));
  EXPECT_EQ(buffer.Capacity(), 384u);
  ASSERT_TRUE(buffer.Reserve(100));  // never shrinks
  EXPECT_EQ(buffer.Capacity(), 384u);
  EXPECT_TRUE(TailIsZero(buffer));
}

// A unit of 0 is taken as 1, so the capacity matches the 3 bytes asked for with no rounding slack.
TEST(ZoCGrowBufferTest, ZeroUnitDoesNotDivideByZero) {
  ZoCGrowBuffer buffer(0);
  EXPECT_EQ(buffer.Unit(), 1u);
  ASSERT_TRUE(buffer.Append("abc", 3));
  EXPECT_EQ(buffer.Capacity(), 3u);
}

// Room is measured from the position: 4 + 20 = 24 rounds up to 32. Only the extending form moves
// the length, to 4 + 6 = 10, and neither moves the position.
TEST(ZoCGrowBufferTest, PrepareReservesFromThePosition) {
  ZoCGrowBuffer buffer(16);
  ASSERT_TRUE(buffer.Append("abcd", 4));
  ASSERT_TRUE(buffer.Prepare(20, false));
  EXPECT_EQ(buffer.Capacity(), 32u);
  EXPECT_EQ(buffer.Length(), 4u);
  ASSERT_TRUE(buffer.Prepare(6, true));
  EXPECT_EQ(buffer.Length(), 10u);
  EXPECT_EQ(buffer.Pos(), 4u);
}

TEST(ZoCGrowBufferTest, WritesAtOffsetsLeaveThePosition) {
  ZoCGrowBuffer buffer(8);
  ASSERT_TRUE(buffer.Append("hello", 5));
  buffer.Seek(1, ZoCGrowBuffer::kSeekStart);

  ASSERT_TRUE(buffer.WriteAt(7, "xy", 2));  // leaves a zeroed gap
  EXPECT_EQ(Contents(buffer), std::string("hello\0\0xy", 9));
  EXPECT_EQ(buffer.Pos(), 1u);

  uint64_t offset = 0;
  ASSERT_TRUE(buffer.WriteAt(offset, "HE", 2, true));
  EXPECT_EQ(offset, 2u);
  ASSERT_TRUE(buffer.WriteAt(offset, "L", 1, false));
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(Contents(buffer).substr(0, 5), "HELlo");

  // The three origins hit offset 0, the position 1 and the length 9, turning HELlo into scLlo and
  // adding a tenth byte. Origin 3 is none of the enumerators and is refused without writing.
  ASSERT_TRUE(buffer.WriteFrom(ZoCGrowBuffer::kSeekStart, "s", 1));
  ASSERT_TRUE(buffer.WriteFrom(ZoCGrowBuffer::kSeekCurrent, "c", 1));
  ASSERT_TRUE(buffer.WriteFrom(ZoCGrowBuffer::kSeekEnd, "!", 1));
  EXPECT_FALSE(buffer.WriteFrom(3, "?", 1));
  EXPECT_EQ(Contents(buffer), std::string("scLlo\0\0xy!", 10));
  EXPECT_EQ(buffer.Pos(), 1u);
}

TEST(ZoCGrowBufferTest, ReadsIntoMemoryAndIntoAnotherBuffer) {
  ZoCGrowBuffer source(8);
  ASSERT_TRUE(source.Append("abcdef", 6));
  source.Seek(0, ZoCGrowBuffer::kSeekStart);

  char out[8] = {};
  EXPECT_EQ(source.Read(out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "ab");
  EXPECT_EQ(source.Pos(), 2u);

  ZoCGrowBuffer dest(4);
  ASSERT_TRUE(dest.Append("X", 1));
  EXPECT_EQ(source.Read(dest, 100), 4u);
  EXPECT_EQ(Contents(dest), "Xcdef");
  EXPECT_EQ(dest.Pos(), 5u);
  EXPECT_EQ(source.Pos(), 6u);
  EXPECT_EQ(source.Read(out, 1), 0u);

  uint64_t offset = 4;
  EXPECT_EQ(source.ReadAt(offset, out, 8, true), 2u);
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(source.ReadAt(uint64_t{1}, dest, 2), 2u);
  EXPECT_EQ(Contents(dest), "Xcdefbc");
  // Offsets at or past the length read nothing rather than a wrapped count.
  EXPECT_EQ(source.ReadAt(uint64_t{6}, out, 8), 0u);
  // Offset 9 lies beyond the 6 bytes; the advancing form adds the count copied, 0, so the offset
  // is not pulled back to the length.
  offset = 9;
  EXPECT_EQ(source.ReadAt(offset, dest, 8, true), 0u);
  EXPECT_EQ(offset, 9u);
  EXPECT_EQ(source.Pos(), 6u);
}

TEST(ZoCGrowBufferTest, SeekClampsAndIgnoresUnknownOrigins) {
  struct Case {
    int64_t offset;
    int origin;
    uint64_t expected;
  };
  // The position starts at 4 of a length of 10.
  const Case cases[] = {
      {3, ZoCGrowBuffer::kSeekStart, 3},   {-2, ZoCGrowBuffer::kSeekStart, 0},
      {20, ZoCGrowBuffer::kSeekStart, 10}, {-5, ZoCGrowBuffer::kSeekCurrent, 0},
      {5, ZoCGrowBuffer::kSeekCurrent, 9}, {-10, ZoCGrowBuffer::kSeekEnd, 0},
      {1, ZoCGrowBuffer::kSeekEnd, 10},    {INT64_MIN, ZoCGrowBuffer::kSeekCurrent, 0},
      {2, -1, 4},                          {2, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " origin " << c.origin);
    ZoCGrowBuffer buffer(16);
    ASSERT_TRUE(buffer.Append("0123456789", 10));
    buffer.Seek(4, ZoCGrowBuffer::kSeekStart);
    buffer.Seek(c.offset, c.origin);
    EXPECT_EQ(buffer.Pos(), c.expected);
  }
}

TEST(ZoCGrowBufferTest, ShiftRemovesFromOrOpensAtTheFront) {
  struct Case {
    std::string content;
    uint64_t pos;
    int64_t shift;
    std::string expected;
    uint64_t expected_pos;
  };
  // The position follows the byte it pointed at: 1 becomes 3 when two zero bytes are opened, 3
  // becomes 1 when two are dropped, and it stops at 0 if its byte is gone. INT64_MIN has no
  // positive int64_t counterpart, so it covers a drop count that plain negation cannot form.
  const Case cases[] = {
      {"abc", 3, -5, "", 0},
      {"abcde", 3, -2, "cde", 1},
      {"abcde", 1, -2, "cde", 0},
      {"abcde", 5, INT64_MIN, "", 0},
      {"abc", 1, 2, std::string("\0\0abc", 5), 3},
      {"abc", 2, 0, "abc", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content << " shift " << c.shift);
    ZoCGrowBuffer buffer(4);
    ASSERT_TRUE(buffer.Append(c.content.data(), c.content.size()));
    buffer.Seek(static_cast<int64_t>(c.pos), ZoCGrowBuffer::kSeekStart);
    ASSERT_TRUE(buffer.Shift(c.shift));
    EXPECT_EQ(Contents(buffer), c.expected);
    EXPECT_EQ(buffer.Pos(), c.expected_pos);
  }
}

TEST(ZoCGrowBufferTest, ReleaseHandsOverTheMemory) {
  ZoCGrowBuffer buffer(32);
  ASSERT_TRUE(buffer.Append("kept", 4));
  uint64_t capacity = 0;
  ZoCGrowBuffer::Memory memory = buffer.Release(&capacity);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.get()), 4), "kept");
  EXPECT_EQ(buffer.Ptr(), nullptr);
  EXPECT_EQ(buffer.Length(), 0u);
  EXPECT_EQ(buffer.Pos(), 0u);
  EXPECT_EQ(buffer.Capacity(), 0u);
  EXPECT_EQ(buffer.Unit(), 32u);
  // Still usable afterwards.
  ASSERT_TRUE(buffer.Append("new", 3));
  EXPECT_EQ(Contents(buffer), "new");
  EXPECT_NE(buffer.Release(), nullptr);
  // The temporary returned above frees its memory at the end of its statement. Starting from 7
  // shows that a release with nothing to hand over still stores 0.
  capacity = 7;
  EXPECT_EQ(buffer.Release(&capacity), nullptr);
  EXPECT_EQ(capacity, 0u);
}

TEST(ZoCGrowBufferTest, ClearFreesButKeepsTheUnit) {
  ZoCGrowBuffer buffer(64);
  ASSERT_TRUE(buffer.Append("abc", 3));
  buffer.Clear();
  EXPECT_EQ(buffer.Ptr(), nullptr);
  EXPECT_EQ(buffer.Capacity(), 0u);
  EXPECT_EQ(buffer.Length(), 0u);
  ASSERT_TRUE(buffer.Append("d", 1));
  EXPECT_EQ(buffer.Capacity(), 64u);
}

TEST(ZoCGrowBufferTest, SettingTheLengthStaysInsideTheMemory) {
  ZoCGrowBuffer buffer(16);
  ASSERT_TRUE(buffer.Append("abcdef", 6));
  buffer.Length(3, 4);
  EXPECT_EQ(buffer.Length(), 4u);
  EXPECT_EQ(buffer.Pos(), 3u);
  // 1000 is cut to the capacity of 16 before the position is limited, so 9 survives; against a
  // length of 2 it drops to 2.
  buffer.Length(9, 1000);
  EXPECT_EQ(buffer.Length(), 16u);
  EXPECT_EQ(buffer.Pos(), 9u);
  buffer.Length(9, 2);
  EXPECT_EQ(buffer.Pos(), 2u);
}

std::atomic<int> g_allocations_left{0};

void* LimitedRealloc(void* old, size_t size) {
  // fetch_sub returns the value before the decrement: 1 lets one call through, 0 or less refuses.
  // Returning null without touching the old block matches a failed realloc, which leaves that
  // block valid.
  if (g_allocations_left.fetch_sub(1) <= 0) return nullptr;
  return std::realloc(old, size);
}

TEST(ZoCGrowBufferTest, FailedAllocationLeavesTheBufferAsItWas) {
  g_allocations_left = 1;
  ZoCGrowBuffer buffer(8, &LimitedRealloc);
  ASSERT_TRUE(buffer.Append("abcdef", 6));
  const void* data = buffer.Ptr();

  // The single allocation gave 8 bytes. Each of these requests needs more, for example Append
  // wants 6 + 5 = 11 and Shift 6 + 10 = 16, so each meets the refusing reallocator.
  EXPECT_FALSE(buffer.Reserve(100));
  EXPECT_FALSE(buffer.Append("ghijk", 5));
  EXPECT_FALSE(buffer.WriteAt(20, "x", 1));
  EXPECT_FALSE(buffer.Shift(10));
  EXPECT_FALSE(buffer.Grow(1));
  ZoCGrowBuffer dest(8, &LimitedRealloc);
  EXPECT_EQ(buffer.ReadAt(uint64_t{0}, dest, 3), 0u);

  EXPECT_EQ(buffer.Ptr(), data);
  EXPECT_EQ(buffer.Capacity(), 8u);
  EXPECT_EQ(buffer.Length(), 6u);
  EXPECT_EQ(buffer.Pos(), 6u);
  EXPECT_EQ(Contents(buffer), "abcdef");
  // Room that is already there needs no allocation.
  EXPECT_TRUE(buffer.Append("gh", 2));
  EXPECT_EQ(Contents(buffer), "abcdefgh");
}

// A wrapped size would look small enough to fit: 128 + UINT64_MAX gives 127, UINT64_MAX + 1 gives
// 0, and 2 + UINT64_MAX gives 1, all below the capacity of 128.
TEST(ZoCGrowBufferTest, SizesThatWouldOverflowAreRefused) {
  ZoCGrowBuffer buffer(128);
  ASSERT_TRUE(buffer.Append("ab", 2));
  EXPECT_FALSE(buffer.Reserve(UINT64_MAX));
  EXPECT_FALSE(buffer.Grow(UINT64_MAX));
  EXPECT_FALSE(buffer.WriteAt(UINT64_MAX, "x", 1));
  EXPECT_FALSE(buffer.Prepare(UINT64_MAX, true));
  EXPECT_EQ(buffer.Capacity(), 128u);
  EXPECT_EQ(Contents(buffer), "ab");
}

}  // namespace
}  // namespace zomirel
