/*
 * Tests the status store's key packing, holder counting, strict typing, copying of texts and
 * behaviour under threads. Apart from the check of the shared instance, the tests build a store of
 * their own, so no values or registrations leak from one to the next. The usual course is to
 * register an id, write through the typed setters, read back through the getters and look at
 * SnapshotIds to see which ids still own a table.
 */
#include "basic/module/ZoCStatusStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zomirel {
namespace zo_c_status_store_test {

TEST(ZoCStatusStoreKey, ComposesKeyAndStreamType) {
  struct Case {
    uint32_t key;
    uint32_t key2;
    int32_t expected;
  };
  // In the first row 2 shifted by 20 bits is 2097152, and adding 2001 gives 2099153. In the
  // second, key2 0 leaves the key unchanged, which is why a read without key2 finds values filed
  // with key2 0.
  const Case cases[] = {
      {2001, 2, 2099153},
      {2001, 0, 2001},
      {1048577, 0, 1},                                   // the key keeps 20 bits
      {5, 0x1001, (1 << 20) | 5},                         // key2 keeps 12 bits
      {5, 0xFFF, static_cast<int32_t>(0xFFF00005u)},      // top bit set reads negative
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCStatusStore::MakeKey(c.key, c.key2), c.expected) << c.key << "/" << c.key2;
  }
}

TEST(ZoCStatusStoreInstance, IsOneStoreWithTheLocalMemberId) {
  EXPECT_EQ(&ZoCStatusStore::GetInstance(), &ZoCStatusStore::GetInstance());
  EXPECT_STREQ(ZoCStatusStore::kLocalMemberId, "18446744073709551615");
  EXPECT_EQ(std::to_string(UINT64_MAX), ZoCStatusStore::kLocalMemberId);
}

TEST(ZoCStatusStore, WritesToAnUnregisteredIdFailAndReadEmpty) {
  ZoCStatusStore store;
  // An id nobody registered and a null id must behave alike: setters return false and getters give
  // the default value.
  for (const char* id : {"never", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(store.SetIntValue(id, 1, 5));
    EXPECT_FALSE(store.SetDoubleValue(id, 1, 5.0));
    EXPECT_FALSE(store.SetStringValue(id, 1, "x"));
    EXPECT_EQ(store.GetIntValue(id, 1), 0);
    EXPECT_EQ(store.GetDoubleValue(id, 1), 0.0);
    EXPECT_EQ(store.GetStringValue(id, 1), "");
  }
  store.StartRecord(nullptr);
  store.StopRecord(nullptr);
  EXPECT_TRUE(store.SnapshotIds().empty());
}

TEST(ZoCStatusStore, ValuesLiveUntilTheLastHolderReleases) {
  ZoCStatusStore store;
  store.StartRecord("u1");
  // The second start on the same id raises its count to 2 and must neither replace nor empty the
  // table.
  store.StartRecord("u1");
  ASSERT_TRUE(store.SetIntValue("u1", 10, 42));
  ASSERT_TRUE(store.SetStringValue("u1", 11, "kept"));

  // One holder is left, so both values must still be readable.
  store.StopRecord("u1");
  EXPECT_EQ(store.GetIntValue("u1", 10), 42);
  EXPECT_EQ(store.GetStringValue("u1", 11), "kept");
  EXPECT_EQ(store.SnapshotIds(), std::set<std::string>{"u1"});

  // The count reaches 0 here and the table goes with its values; later writes are refused.
  store.StopRecord("u1");
  EXPECT_EQ(store.GetIntValue("u1", 10), 0);
  EXPECT_FALSE(store.SetIntValue("u1", 10, 43));
  EXPECT_TRUE(store.SnapshotIds().empty());

  // Releasing more often than registering must not leave a debt behind.
  store.StopRecord("u1");
  store.StopRecord("never-registered");
  EXPECT_TRUE(store.SnapshotIds().empty());

  // Had the surplus stops above pushed the count to -1, this start would only bring it back to 0
  // and the write below would be refused.
  store.StartRecord("u1");
  EXPECT_EQ(store.GetIntValue("u1", 10), 0) << "a new registration starts empty";
  EXPECT_EQ(store.GetStringValue("u1", 11), "");
  EXPECT_TRUE(store.SetIntValue("u1", 10, 44));
  store.StopRecord("u1");
  EXPECT_TRUE(store.SnapshotIds().empty()) << "one stop must end one start";
}

TEST(ZoCStatusStore, ReadsAreTypeStrict) {
  ZoCStatusStore store;
  store.StartRecord("t");
  // Three keys get one type each, and reading each key through all three getters shows that only
  // the matching getter returns the value.
  ASSERT_TRUE(store.SetIntValue("t", 1, 7));
  ASSERT_TRUE(store.SetDoubleValue("t", 2, 7.5));
  ASSERT_TRUE(store.SetStringValue("t", 3, "12"));

  EXPECT_EQ(store.GetIntValue("t", 1), 7);
  EXPECT_EQ(store.GetDoubleValue("t", 1), 0.0);
  EXPECT_EQ(store.GetStringValue("t", 1), "");

  EXPECT_EQ(store.GetIntValue("t", 2), 0);
  EXPECT_EQ(store.GetDoubleValue("t", 2), 7.5);
  EXPECT_EQ(store.GetStringValue("t", 2), "");

  EXPECT_EQ(store.GetIntValue("t", 3), 0) << "text is never converted to a number";
  EXPECT_EQ(store.GetDoubleValue("t", 3), 0.0);
  EXPECT_EQ(store.GetStringValue("t", 3), "12");

  EXPECT_EQ(store.GetIntValue("t", 4), 0);

  // The last write decides the type.
  ASSERT_TRUE(store.SetDoubleValue("t", 1, -3.25));
  EXPECT_EQ(store.GetIntValue("t", 1), 0);
  EXPECT_EQ(store.GetDoubleValue("t", 1), -3.25);
  // The integer replaces the text "12" under key 3, so the text getter falls back to "". INT64_MIN
  // also shows that the full 64-bit range survives.
  ASSERT_TRUE(store.SetIntValue("t", 3, INT64_MIN));
  EXPECT_EQ(store.GetStringValue("t", 3), "");
  EXPECT_EQ(store.GetIntValue("t", 3), INT64_MIN);
}

TEST(ZoCStatusStore, KeepsItsOwnCopyOfTextsAndIdsCompareExactly) {
  ZoCStatusStore store;
  store.StartRecord(ZoCStatusStore::kLocalMemberId);
  char text[] = "first";
  ASSERT_TRUE(store.SetStringValue(ZoCStatusStore::kLocalMemberId, 1, text));
  // The new text has the same five characters as the old one, so it fits the array. The stored
  // value must not follow the change.
  std::strcpy(text, "other");
  EXPECT_EQ(store.GetStringValue("18446744073709551615", 1), "first");
  // A refused null text leaves the earlier value in place.
  EXPECT_FALSE(store.SetStringValue(ZoCStatusStore::kLocalMemberId, 1, nullptr));
  EXPECT_EQ(store.GetStringValue("18446744073709551615", 1), "first");

  // Ids are compared as text, so a trailing space or the hexadecimal form of the same number names
  // a different, unregistered id.
  EXPECT_FALSE(store.SetIntValue("18446744073709551615 ", 1, 1));
  EXPECT_FALSE(store.SetIntValue("0xFFFFFFFFFFFFFFFF", 1, 1));
  // MakeKey(1, 2) is 2097153, a different record from key 1.
  EXPECT_TRUE(store.SetIntValue(ZoCStatusStore::kLocalMemberId, ZoCStatusStore::MakeKey(1, 2), 9));
  EXPECT_EQ(store.GetIntValue(ZoCStatusStore::kLocalMemberId, 1), 0) << "key2 separates values";
}

TEST(ZoCStatusStore, ConcurrentWritersReadersAndHoldersSeeWholeValues) {
  ZoCStatusStore store;
  store.StartRecord("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      // Each thread registers and releases an id no other thread uses, so its table is created and
      // freed 500 times while the others work, and it must read back exactly what it wrote.
      const std::string own = "own" + std::to_string(t);
      // Each thread writes 200 copies of its own letter, so a mix of two writers' texts would show
      // up as unequal characters.
      const std::string long_text(200, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i) {
        store.StartRecord(own.c_str());
        EXPECT_TRUE(store.SetIntValue(own.c_str(), 1, i));
        EXPECT_EQ(store.GetIntValue(own.c_str(), 1), i);
        store.StopRecord(own.c_str());
        EXPECT_TRUE(store.SetStringValue("shared", 1, long_text.c_str()));
        std::string seen = store.GetStringValue("shared", 1);
        // The size must be asserted before seen[0] is used. A value is sure to exist, because this
        // thread has already written the key itself.
        ASSERT_EQ(seen.size(), 200u);
        EXPECT_EQ(seen, std::string(200, seen[0]));
      }
    });
  }
  // Joining first ensures that the own ids have been released before the snapshot is compared.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store.SnapshotIds(), std::set<std::string>{"shared"});
  store.StopRecord("shared");
}

}  // namespace
}  // namespace zomirel
