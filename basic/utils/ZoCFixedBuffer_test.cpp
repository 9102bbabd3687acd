/*
 * Runs the window over local arrays and vectors whose contents are known, then compares the
 * position, the length and the raw memory after each operation. Looking at the memory itself shows
 * that bytes inside the margin stay untouched, which the length alone could not prove. The
 * clamping rules are checked through tables of cases, each on a fresh window so that no case
 * depends on the one before.
 */
#include "basic/utils/ZoCFixedBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zomirel {
namespace zo_c_fixed_buffer_test {

// Copies from the start of the window up to its length, wherever the position is.
std::string Contents(const ZoCFixedBuffer& buffer) {
  return std::string(static_cast<const char*>(buffer.Ptr()), buffer.Length());
}

TEST(ZoCFixedBufferTest, ConstructorsSetLengthAndMaximum) {
  char memory[32] = {};
  ZoCFixedBuffer empty;
  EXPECT_EQ(empty.Ptr(), nullptr);
  EXPECT_EQ(empty.PosPtr(), nullptr);
  EXPECT_EQ(empty.MaxLength(), 0u);

  ZoCFixedBuffer two(memory, 20);
  EXPECT_EQ(two.Length(), 20u);
  EXPECT_EQ(two.MaxLength(), 20u);
  EXPECT_EQ(two.Pos(), 0u);
  EXPECT_EQ(two.Remaining(), 20u);

  ZoCFixedBuffer three(memory, 4, 32);
  EXPECT_EQ(three.Length(), 4u);
  EXPECT_EQ(three.MaxLength(), 32u);

  three.Seek(3, ZoCFixedBuffer::kSeekStart);
  // Attaching again drops the old position of 3 and the old maximum of 32; the two-argument form
  // makes the length the maximum as well.
  three.Attach(memory + 1, 2);
  EXPECT_EQ(three.Ptr(), memory + 1);
  EXPECT_EQ(three.Pos(), 0u);
  EXPECT_EQ(three.MaxLength(), 2u);
}

TEST(ZoCFixedBufferTest, WriteStopsSixteenBytesShortOfTheMaximum) {
  std::vector<char> memory(16384, '\0');
  ZoCFixedBuffer buffer(memory.data(), 0, memory.size());
  const std::string big(20000, 'x');
  // 20000 bytes are offered, but only 16384 - 16 = 16368 fit, so index 16367 is the last one
  // written.
  buffer.Write(big.data(), big.size());
  EXPECT_EQ(buffer.Length(), 16368u);
  EXPECT_EQ(buffer.Pos(), buffer.Length());
  EXPECT_EQ(memory[16367], 'x');
  EXPECT_EQ(memory[16368], '\0');
}

TEST(ZoCFixedBufferTest, WriteInsideTheMarginCopiesNothing) {
  struct Case {
    uint64_t max;
    uint64_t pos;
    uint64_t copied;
  };
  // The last two would wrap "maximum minus position minus 16" if unguarded.
  const Case cases[] = {{64, 47, 1}, {64, 48, 0}, {64, 60, 0}, {64, 64, 0}, {8, 0, 0}, {16, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " pos " << c.pos);
    std::vector<char> memory(c.max, '.');
    ZoCFixedBuffer buffer(memory.data(), c.max);
    // Setting the length equal to the position makes any copied byte show up as growth in the
    // length.
    buffer.Length(c.pos, c.pos);
    buffer.Write("abcd", 4);
    EXPECT_EQ(buffer.Length(), c.pos + c.copied);
    // The position asks to move by 4 but stops at the length: from 47 with one byte copied, both
    // end at 48.
    EXPECT_EQ(buffer.Pos(), buffer.Length());
    // The whole memory is compared: dots up to the position, the copied part of the text, then
    // dots to the end.
    EXPECT_EQ(std::string(memory.begin(), memory.end()),
              std::string(c.pos, '.') + std::string("abcd", c.copied) +
                  std::string(c.max - c.pos - c.copied, '.'));
  }
}

TEST(ZoCFixedBufferTest, WriteOverExistingBytesMovesThePositionOnly) {
  char memory[64];
  memcpy(memory, "0123456789", 10);
  ZoCFixedBuffer buffer(memory, 10, sizeof(memory));
  buffer.Seek(2, ZoCFixedBuffer::kSeekStart);
  // The write ends at 4, inside the existing 10 bytes, so the length has no reason to change.
  buffer.Write("ab", 2);
  EXPECT_EQ(Contents(buffer), "01ab456789");
  EXPECT_EQ(buffer.Pos(), 4u);
  EXPECT_EQ(buffer.Length(), 10u);
  EXPECT_EQ(buffer.PosPtr(), memory + 4);
}

TEST(ZoCFixedBufferTest, WriteAtLeavesThePositionAndNeverStretchesPastTheMargin) {
  char memory[40];
  memset(memory, '.', sizeof(memory));
  ZoCFixedBuffer buffer(memory, 0, sizeof(memory));
  // The length becomes 5 + 3 = 8, which takes in the five bytes before the offset although they
  // were not written.
  buffer.WriteAt("abc", 3, 5);
  EXPECT_EQ(buffer.Length(), 8u);
  EXPECT_EQ(buffer.Pos(), 0u);
  EXPECT_EQ(std::string(memory + 5, 3), "abc");

  // Room is 40 - 16 - 22 = 2, so only "wx" lands and the length ends at 24.
  buffer.WriteAt("wxyz", 4, 22);  // 2 bytes fit before the margin
  EXPECT_EQ(buffer.Length(), 24u);
  EXPECT_EQ(std::string(memory + 22, 3), "wx.");

  buffer.WriteAt("q", 1, 30);   // inside the margin
  buffer.WriteAt("q", 1, 100);  // past the end altogether
  EXPECT_EQ(buffer.Length(), 24u);
  EXPECT_EQ(memory[30], '.');
}

TEST(ZoCFixedBufferTest, ReadsCopyWhatIsThere) {
  char memory[32];
  memcpy(memory, "hello", 5);
  ZoCFixedBuffer buffer(memory, 5, sizeof(memory));
  char out[16] = {};
  EXPECT_EQ(buffer.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "hel");
  // Only 5 - 3 = 2 bytes are left, so a request for 10 is cut short and the return value tells how
  // many arrived.
  EXPECT_EQ(buffer.Read(out, 10), 2u);
  EXPECT_EQ(std::string(out, 2), "lo");
  EXPECT_EQ(buffer.Read(out, 10), 0u);
  EXPECT_EQ(buffer.Pos(), 5u);

  memset(out, 0, sizeof(out));
  // Four bytes lie between offset 1 and the length of 5, and the position plays no part in it.
  EXPECT_EQ(buffer.ReadAt(out, 10, 1), 4u);
  EXPECT_EQ(std::string(out, 4), "ello");
  EXPECT_EQ(buffer.Pos(), 5u);
  // "length minus offset" would wrap here.
  EXPECT_EQ(buffer.ReadAt(out, 10, 5), 0u);
  EXPECT_EQ(buffer.ReadAt(out, 10, 6), 0u);
}

TEST(ZoCFixedBufferTest, SeekClampsToTheUsedLength) {
  struct Case {
    int64_t offset;
    int origin;
    uint64_t expected;
  };
  // The position starts at 4 of a length of 10.
  const Case cases[] = {
      {3, ZoCFixedBuffer::kSeekStart, 3},    {-1, ZoCFixedBuffer::kSeekStart, 0},
      {11, ZoCFixedBuffer::kSeekStart, 10},  {2, ZoCFixedBuffer::kSeekCurrent, 6},
      {-9, ZoCFixedBuffer::kSeekCurrent, 0}, {7, ZoCFixedBuffer::kSeekCurrent, 10},
      {-3, ZoCFixedBuffer::kSeekEnd, 7},     {5, ZoCFixedBuffer::kSeekEnd, 10},
      {INT64_MIN, ZoCFixedBuffer::kSeekEnd, 0}, {INT64_MAX, ZoCFixedBuffer::kSeekCurrent, 10},
      {1, 7, 4},
  };
  char memory[32] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " origin " << c.origin);
    ZoCFixedBuffer buffer(memory, 10, sizeof(memory));
    buffer.Seek(4, ZoCFixedBuffer::kSeekStart);
    buffer.Seek(c.offset, c.origin);
    EXPECT_EQ(buffer.Pos(), c.expected);
  }
}

TEST(ZoCFixedBufferTest, SettingTheLengthClampsBoth) {
  char memory[32] = {};
  ZoCFixedBuffer buffer(memory, 0, sizeof(memory));
  // The length is cut from 50 to 32 first, then the position from 40 to that new length.
  buffer.Length(40, 50);
  EXPECT_EQ(buffer.Length(), 32u);
  EXPECT_EQ(buffer.Pos(), 32u);
  // A position of 9 is valid for the old length but not for the new one, so it drops to 5.
  buffer.Length(9, 5);
  EXPECT_EQ(buffer.Length(), 5u);
  EXPECT_EQ(buffer.Pos(), 5u);
  EXPECT_EQ(buffer.Remaining(), 0u);
}

}  // namespace
}  // namespace zomirel
