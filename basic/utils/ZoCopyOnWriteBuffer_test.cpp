/*
 * Checks when handles share storage, when they separate and what capacity they end up with.
 * Storage identity is observed by comparing cdata() pointers, since cdata() itself never
 * un-shares, and UseCount() confirms that references are given up. Most cases start from Ten(),
 * whose full capacity of 10 makes the next byte force growth. The capacity figures pin both this
 * class's exact sizing and ZoBuffer's own growth, so a change to either shows up here.
 */
#include "basic/utils/ZoCopyOnWriteBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zomirel {
namespace zo_copy_on_write_buffer_test {

std::string Bytes(const ZoCopyOnWriteBuffer& b) {
  // An empty handle has a null cdata(), which must not reach the std::string constructor.
  return b.cdata() ? std::string(reinterpret_cast<const char*>(b.cdata()), b.size()) : std::string();
}

// A unique handle holding "0123456789" with capacity 10.
ZoCopyOnWriteBuffer Ten() { return ZoCopyOnWriteBuffer("0123456789", 10); }

TEST(ZoCopyOnWriteBufferTest, EmptyHandle) {
  ZoCopyOnWriteBuffer b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.cdata(), nullptr);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.IsConsistent());

  // None of these calls may create a buffer, so the null pointer is checked after each one.
  b.SetData("x", 0);
  EXPECT_EQ(b.cdata(), nullptr);
  b.SetSize(0);
  EXPECT_EQ(b.cdata(), nullptr);
  b.Clear();
  EXPECT_EQ(b.cdata(), nullptr);
  EXPECT_EQ(ZoCopyOnWriteBuffer(0).cdata(), nullptr);
  EXPECT_EQ(ZoCopyOnWriteBuffer(0, 0).cdata(), nullptr);
  EXPECT_EQ(ZoCopyOnWriteBuffer("x", 0).cdata(), nullptr);
  EXPECT_EQ(ZoCopyOnWriteBuffer(0, 6).capacity(), 6u);

  // Appending nothing still gives the handle a buffer.
  b.AppendData("x", 0);
  ASSERT_NE(b.cdata(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(b.empty());
}

TEST(ZoCopyOnWriteBufferTest, SizeConstructorZeroesContentAndSpareByte) {
  ZoCopyOnWriteBuffer b(8);
  ASSERT_EQ(b.size(), 8u);
  // The loop runs to 8 inclusive on purpose: index 8 is the spare byte just past the content.
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(b.cdata()[i], 0) << i;
}

TEST(ZoCopyOnWriteBufferTest, CopySharesUntilOneSideWrites) {
  ZoCopyOnWriteBuffer a = Ten();
  ZoCopyOnWriteBuffer b = a;
  EXPECT_EQ(a.cdata(), b.cdata());
  EXPECT_EQ(a.UseCount(), 2);

  b.AppendData("X", 1);
  EXPECT_NE(a.cdata(), b.cdata());
  EXPECT_EQ(Bytes(a), "0123456789");
  EXPECT_EQ(Bytes(b), "0123456789X");
  EXPECT_EQ(a.UseCount(), 1);
  EXPECT_EQ(b.UseCount(), 1);
}

// Each writing operation un-shares first, and the other handle keeps its bytes.
TEST(ZoCopyOnWriteBufferTest, EveryWriterUnshares) {
  // One row per writer. Captureless lambdas convert to the plain function pointer, and the name
  // labels a failure.
  struct Case {
    const char* name;
    void (*write)(ZoCopyOnWriteBuffer&);
    const char* expected;
    uint64_t capacity;
  };
  // Shrinking writes keep the capacity of 10. Longer ones get exactly what they need: max(12, 10)
  // = 12 for SetData, max(10, 10 + 2) = 12 for AppendData.
  const Case cases[] = {
      {"SetSize", [](ZoCopyOnWriteBuffer& b) { b.SetSize(4); }, "0123", 10},
      {"Clear", [](ZoCopyOnWriteBuffer& b) { b.Clear(); }, "", 10},
      {"index", [](ZoCopyOnWriteBuffer& b) { b[0] = 'Z'; }, "Z123456789", 10},
      {"SetData", [](ZoCopyOnWriteBuffer& b) { b.SetData("abc", 3); }, "abc", 10},
      {"SetData longer", [](ZoCopyOnWriteBuffer& b) { b.SetData("abcdefghijkl", 12); },
       "abcdefghijkl", 12},
      {"AppendData", [](ZoCopyOnWriteBuffer& b) { b.AppendData("ab", 2); }, "0123456789ab", 12},
      {"EnsureCapacity", [](ZoCopyOnWriteBuffer& b) { b.EnsureCapacity(20); }, "0123456789", 20},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so every writer starts from a buffer with two handles.
    ZoCopyOnWriteBuffer original = Ten();
    ZoCopyOnWriteBuffer copy = original;
    c.write(copy);
    EXPECT_NE(copy.cdata(), original.cdata()) << c.name;
    EXPECT_EQ(Bytes(copy), c.expected) << c.name;
    EXPECT_EQ(copy.capacity(), c.capacity) << c.name;
    EXPECT_EQ(Bytes(original), "0123456789") << c.name;
    // A count of 1 shows that the writer released its share of the old buffer.
    EXPECT_EQ(original.UseCount(), 1) << c.name;
  }
}

TEST(ZoCopyOnWriteBufferTest, ReadersNeverUnshare) {
  ZoCopyOnWriteBuffer a = Ten();
  // Const so that b[3] picks the reading overload; on a non-const handle the same expression would
  // un-share.
  const ZoCopyOnWriteBuffer b = a;
  EXPECT_EQ(b[3], '3');
  EXPECT_EQ(b.cdata(), a.cdata());
  EXPECT_EQ(a.UseCount(), 2);
  // A reserve that already fits leaves a shared buffer shared.
  a.EnsureCapacity(5);
  EXPECT_EQ(a.cdata(), b.cdata());
}

TEST(ZoCopyOnWriteBufferTest, GrowthOfAUniqueHandle) {
  struct Case {
    uint64_t new_size;
    uint64_t capacity;
  };
  // SetSize leaves growth to ZoBuffer: 11 gives 15, half as much again as 10, while 100 is beyond
  // that and is taken as it is. Going down to 4 keeps 10.
  for (const Case& c : {Case{11, 15}, Case{100, 100}, Case{4, 10}}) {
    ZoCopyOnWriteBuffer b = Ten();
    b.SetSize(c.new_size);
    EXPECT_EQ(b.size(), c.new_size);
    EXPECT_EQ(b.capacity(), c.capacity) << c.new_size;
  }

  // Appends through the handle grow exactly, every time.
  ZoCopyOnWriteBuffer b = Ten();
  // max(10, 10 + 1) = 11 here, then max(11, 11 + 2) = 13 for the next append.
  b.AppendData("a", 1);
  EXPECT_EQ(b.capacity(), 11u);
  b.AppendData("bc", 2);
  EXPECT_EQ(b.capacity(), 13u);
  EXPECT_EQ(Bytes(b), "0123456789abc");

  b.EnsureCapacity(20);
  EXPECT_EQ(b.capacity(), 20u);
  const uint8_t* storage = b.cdata();
  b.AppendData("d", 1);  // fits: no reallocation
  EXPECT_EQ(b.cdata(), storage);
}

TEST(ZoCopyOnWriteBufferTest, SetDataOnUniqueHandleReusesStorage) {
  ZoCopyOnWriteBuffer b = Ten();
  const uint8_t* storage = b.cdata();
  b.SetData("abc", 3);
  EXPECT_EQ(b.cdata(), storage);
  EXPECT_EQ(b.capacity(), 10u);
  // A unique handle passes SetData on to ZoBuffer, hence 15 for 11 bytes; a shared one would have
  // been given a new buffer of exactly 11.
  b.SetData("abcdefghijk", 11);
  EXPECT_EQ(b.capacity(), 15u);  // ZoBuffer's own growth keeps headroom
}

TEST(ZoCopyOnWriteBufferTest, SetDataAndAppendDataFromHandles) {
  ZoCopyOnWriteBuffer a = Ten();
  ZoCopyOnWriteBuffer b;
  // Taking data from a handle shares its buffer instead of copying bytes.
  b.SetData(a);
  EXPECT_EQ(b.cdata(), a.cdata());

  ZoCopyOnWriteBuffer c("xy", 2);
  c.AppendData(a);
  EXPECT_EQ(Bytes(c), "xy0123456789");
  ZoCopyOnWriteBuffer empty;
  c.AppendData(empty);
  EXPECT_EQ(Bytes(c), "xy0123456789");

  // A handle appended to itself, shared and unique.
  a.AppendData(a);
  EXPECT_EQ(Bytes(a), "01234567890123456789");
  EXPECT_EQ(Bytes(b), "0123456789");
  // The append to a has left b as the only handle of the old buffer, so this covers growth of the
  // very storage being read.
  b.AppendData(b);
  EXPECT_EQ(Bytes(b), "01234567890123456789");
  // Bytes 18 and 19 are "89", read from the middle of the handle's own storage.
  b.AppendData(b.cdata() + 18, 2);
  EXPECT_EQ(Bytes(b), "0123456789012345678989");
}

TEST(ZoCopyOnWriteBufferTest, Equality) {
  ZoCopyOnWriteBuffer empty1, empty2;
  ZoCopyOnWriteBuffer zero_size;
  // Appending nothing gives this handle a buffer without bytes, which must differ from having no
  // buffer.
  zero_size.AppendData("", 0);
  EXPECT_TRUE(empty1 == empty2);
  EXPECT_FALSE(empty1 == zero_size);
  EXPECT_TRUE(empty1 != zero_size);
  // Capacity plays no part in equality: 2 and 40 compare equal.
  EXPECT_TRUE(ZoCopyOnWriteBuffer("ab", 2) == ZoCopyOnWriteBuffer("ab", 2, 40));
  EXPECT_FALSE(ZoCopyOnWriteBuffer("ab", 2) == ZoCopyOnWriteBuffer("ac", 2));
  EXPECT_FALSE(ZoCopyOnWriteBuffer("ab", 2) == ZoCopyOnWriteBuffer("abc", 3));
}

TEST(ZoCopyOnWriteBufferTest, TakeBuffer) {
  ZoCopyOnWriteBuffer shared = Ten();
  ZoCopyOnWriteBuffer other = shared;
  ZoBuffer copy = shared.TakeBuffer();
  EXPECT_EQ(shared.cdata(), nullptr);
  // Another handle still uses the storage, so it had to be copied; the write to copy[0] below
  // confirms that the two are independent.
  EXPECT_NE(copy.data(), other.cdata());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.data()), copy.size()), "0123456789");
  copy[0] = 'Z';
  EXPECT_EQ(Bytes(other), "0123456789");

  ZoCopyOnWriteBuffer unique("abc", 3, 8);
  const uint8_t* storage = unique.cdata();
  ZoBuffer moved = unique.TakeBuffer();
  // The only handle gives its storage away, so the pointer and the capacity of 8 carry over
  // unchanged.
  EXPECT_EQ(moved.data(), storage);
  EXPECT_EQ(moved.capacity(), 8u);
  EXPECT_EQ(unique.cdata(), nullptr);

  ZoCopyOnWriteBuffer empty;
  EXPECT_EQ(empty.TakeBuffer().data(), nullptr);
}

TEST(ZoCopyOnWriteBufferTest, CloneWithCapacity) {
  ZoCopyOnWriteBuffer a = Ten();
  ZoCopyOnWriteBuffer wide = a.CloneWithCapacity(32);
  EXPECT_NE(wide.cdata(), a.cdata());
  EXPECT_EQ(Bytes(wide), "0123456789");
  EXPECT_EQ(wide.capacity(), 32u);
  // A request below the source's capacity is raised to it.
  EXPECT_EQ(a.CloneWithCapacity(2).capacity(), 10u);

  ZoCopyOnWriteBuffer empty;
  EXPECT_EQ(empty.CloneWithCapacity(0).cdata(), nullptr);
  // With no source buffer, a nonzero capacity still allocates.
  ZoCopyOnWriteBuffer reserved = empty.CloneWithCapacity(5);
  EXPECT_EQ(reserved.size(), 0u);
  EXPECT_EQ(reserved.capacity(), 5u);
}

TEST(ZoCopyOnWriteBufferTest, MoveLeavesAnEmptyHandle) {
  ZoCopyOnWriteBuffer a = Ten();
  const uint8_t* storage = a.cdata();
  ZoCopyOnWriteBuffer b(std::move(a));
  EXPECT_EQ(a.cdata(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.cdata(), storage);
  ZoCopyOnWriteBuffer c;
  c = std::move(b);
  EXPECT_EQ(b.cdata(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.cdata(), storage);
  ZoCopyOnWriteBuffer& same = c;
  c = same;  // self-assignment keeps the buffer
  EXPECT_EQ(c.cdata(), storage);
  EXPECT_EQ(c.UseCount(), 1);
}

TEST(ZoCopyOnWriteBufferTest, Consistency) {
  EXPECT_TRUE(ZoCopyOnWriteBuffer().IsConsistent());
  EXPECT_TRUE(Ten().IsConsistent());
  ZoCopyOnWriteBuffer zero_capacity;
  zero_capacity.AppendData("", 0);
  // The buffer exists but has a capacity of 0, the one state IsConsistent() rejects.
  EXPECT_FALSE(zero_capacity.IsConsistent());
}

// Handles of one buffer copied and dropped on several threads; the sanitizers
// see a double free or a leak if the count goes wrong.
TEST(ZoCopyOnWriteBufferTest, HandlesOfOneBufferOnManyThreads) {
  ZoCopyOnWriteBuffer source = Ten();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture copies the handle on the starting thread, so each thread works on a handle of
    // its own and only the buffer and its count are shared.
    threads.emplace_back([copy = source]() mutable {
      for (int i = 0; i < 1000; ++i) {
        ZoCopyOnWriteBuffer local = copy;
        // The buffer is shared with at least copy at this point, so the append must separate local
        // first. It happens in 10 of the 1000 rounds.
        if (i % 100 == 0) local.AppendData("x", 1);  // private copy, never seen elsewhere
      }
    });
  }
  for (auto& t : threads) t.join();
  // Joined threads have dropped their captured handles, which leaves source alone.
  EXPECT_EQ(source.UseCount(), 1);
  EXPECT_EQ(Bytes(source), "0123456789");
}

}  // namespace
}  // namespace zomirel
