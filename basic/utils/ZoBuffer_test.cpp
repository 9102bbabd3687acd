/*
 * Exercises the growable byte buffer through its public methods: zeroed storage, capacity growth,
 * bytes left behind by shrinking, the moved-from state and writes whose source is the buffer
 * itself. Several checks deliberately read past size(), which stays in bounds because the storage
 * holds capacity() + 1 bytes.
 */
#include "basic/utils/ZoBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace zomirel {
namespace zo_buffer_test {

// Uses the explicit size, so zero bytes are kept. Not for a moved-from buffer, which reports size
// 1 with a null data().
std::string Bytes(const ZoBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Every byte of the storage, the spare one included.
bool StorageIsZero(const ZoBuffer& b) {
  // Needs a buffer with storage: even at capacity 0 the loop reads one byte.
  for (uint64_t i = 0; i <= b.capacity(); ++i) {
    if (b.data()[i] != 0) return false;
  }
  return true;
}

TEST(ZoBufferTest, ConstructorsSizeCapacityAndZeroedStorage) {
  ZoBuffer none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_TRUE(none.IsConsistent());

  // Any other constructor with 0 and 0 still allocates the spare byte.
  ZoBuffer zero(uint64_t{0}, uint64_t{0});
  ASSERT_NE(zero.data(), nullptr);
  EXPECT_EQ(zero.data()[0], 0);

  ZoBuffer sized(8);
  EXPECT_EQ(sized.size(), 8u);
  EXPECT_EQ(sized.capacity(), 8u);
  EXPECT_TRUE(StorageIsZero(sized));

  ZoBuffer reserved(3, 10);
  EXPECT_EQ(reserved.size(), 3u);
  EXPECT_EQ(reserved.capacity(), 10u);
  EXPECT_TRUE(StorageIsZero(reserved));
  // A capacity below the size is raised to the size.
  EXPECT_EQ(ZoBuffer(10, 3).capacity(), 10u);

  const char text[] = "abcd";
  ZoBuffer copied(text, 4, 9);
  EXPECT_EQ(Bytes(copied), "abcd");
  EXPECT_EQ(copied.capacity(), 9u);
  // Index 9 is the spare byte; the constructor copies four bytes and zeroes indexes 4 to 9.
  for (uint64_t i = 4; i <= 9; ++i) EXPECT_EQ(copied.data()[i], 0) << i;
  ZoBuffer exact(text, 4);
  EXPECT_EQ(exact.capacity(), 4u);
  EXPECT_EQ(exact.data()[4], 0);
}

TEST(ZoBufferTest, GrowthKeepsHeadroomExceptForEnsureCapacity) {
  struct Case {
    uint64_t capacity;
    uint64_t request;
    bool ensure;  // EnsureCapacity instead of SetSize
    uint64_t expected;
  };
  const Case cases[] = {
      {7, 8, false, 10},    // 7 + 7 / 2
      {10, 11, false, 15},  // one and a half times
      {10, 100, false, 100},
      {10, 4, false, 10},  // shrinking the size keeps the storage
      {10, 11, true, 11},  // exact
      {10, 5, true, 10},
  };
  for (const Case& c : cases) {
    // Size 0 leaves nothing to copy, so only the capacity rule is at work.
    ZoBuffer b(0, c.capacity);
    if (c.ensure) {
      b.EnsureCapacity(c.request);
    } else {
      b.SetSize(c.request);
      EXPECT_EQ(b.size(), c.request);
    }
    EXPECT_EQ(b.capacity(), c.expected) << c.capacity << " -> " << c.request;
  }

  // The buffer is full at 10, so one more byte requests 11 and gets 10 + 10 / 2 = 15.
  ZoBuffer appended("0123456789", 10);
  appended.AppendData("x", 1);
  EXPECT_EQ(appended.capacity(), 15u);
  EXPECT_EQ(Bytes(appended), "0123456789x");
}

TEST(ZoBufferTest, GrowingKeepsContentAndZeroFillsTheRest) {
  ZoBuffer b("abc", 3);
  b.EnsureCapacity(20);
  EXPECT_EQ(Bytes(b), "abc");
  for (uint64_t i = 3; i <= 20; ++i) EXPECT_EQ(b.data()[i], 0) << i;
}

TEST(ZoBufferTest, SetDataReusesStorageAndLeavesOldBytesAfterContent) {
  ZoBuffer b;
  b.SetData("abcdef", 6);
  // An unchanged pointer later proves that two bytes were written into the existing six-byte
  // storage without a new allocation.
  const uint8_t* storage = b.data();
  b.SetData("xy", 2);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(Bytes(b), "xy");
  EXPECT_EQ(b.data()[2], 'c');  // no terminator is kept

  // SetSize back up shows the old bytes again: they are not cleared.
  b.SetSize(4);
  EXPECT_EQ(Bytes(b), "xycd");
}

TEST(ZoBufferTest, MovedFromIsMarkedInconsistentAndCanBeAssigned) {
  ZoBuffer a("hello", 5);
  ZoBuffer b(std::move(a));
  EXPECT_EQ(Bytes(b), "hello");
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  // Size 1 with no storage is what IsConsistent rejects; size 0 would look like a
  // default-constructed buffer.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_FALSE(a.IsConsistent());

  ZoBuffer c("xyz", 3);
  c = std::move(b);
  EXPECT_EQ(Bytes(c), "hello");
  EXPECT_FALSE(b.IsConsistent());  // NOLINT(bugprone-use-after-move)

  // Move assignment overwrites size, capacity and storage together, so the marker disappears.
  a = ZoBuffer("again", 5);
  EXPECT_EQ(Bytes(a), "again");
  EXPECT_TRUE(a.IsConsistent());
}

TEST(ZoBufferTest, EqualityIgnoresCapacity) {
  EXPECT_EQ(ZoBuffer("abc", 3, 3), ZoBuffer("abc", 3, 50));
  EXPECT_NE(ZoBuffer("abc", 3), ZoBuffer("abd", 3));
  EXPECT_NE(ZoBuffer("abc", 3), ZoBuffer("ab", 2));
  // Equal sizes of 0 return before memcmp, so the null data() of the default buffer is not read.
  EXPECT_EQ(ZoBuffer(), ZoBuffer(uint64_t{0}, uint64_t{4}));
}

TEST(ZoBufferTest, ClearAndSwap) {
  ZoBuffer a("abc", 3, 8);
  ZoBuffer b("wxyz", 4);
  // Only the fields are exchanged, so b takes over the storage with "abc" and capacity 8.
  a.swap(b);
  EXPECT_EQ(Bytes(a), "wxyz");
  EXPECT_EQ(b.capacity(), 8u);
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 8u);
  // Clear resets the size alone; the old bytes remain in place.
  EXPECT_EQ(b.data()[0], 'a');
}

// Bytes taken from the buffer itself must survive the growth that frees them.
TEST(ZoBufferTest, AppendAndSetFromOwnStorage) {
  ZoBuffer b("abcd", 4);
  // The source is the full four-byte storage. Contains detects that and a temporary copy is made
  // before growth to max(8, 6) = 8 replaces it.
  b.AppendData(b.data(), b.size());
  EXPECT_EQ(Bytes(b), "abcdabcd");
  b.AppendData(b.data() + 2, 6);  // grows past 8
  EXPECT_EQ(Bytes(b), "abcdabcdcdabcd");
  // Bytes 4 to 7 hold the second "abcd"; they too pass through a temporary copy before the front
  // is overwritten.
  b.SetData(b.data() + 4, 4);  // fits: overlapping copy in place
  EXPECT_EQ(Bytes(b), "abcd");
}

}  // namespace
}  // namespace zomirel
