/*
 * Checks the typed store through its setters, getters, merge and text dump. Most cases put
 * different types or signs under the same key to show that nothing is converted, and the last one
 * writes, reads and merges from several threads at once.
 */
#include "basic/module/status_bucket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zomirel {
namespace status_bucket_test {

TEST(StatusBucket, GettersAnswerOnlyForTheirOwnType) {
  StatusBucket bucket;
  bucket.SetInt("u", 7, 5);
  EXPECT_EQ(bucket.GetInt("u", 7), 5);
  EXPECT_EQ(bucket.GetInt64("u", 7), 0);
  EXPECT_FALSE(bucket.GetBool("u", 7));

  bucket.SetBool("u", 7, true);  // replaces the int, type and all
  EXPECT_TRUE(bucket.GetBool("u", 7));
  EXPECT_EQ(bucket.GetInt("u", 7), 0);

  // The extreme values show that the trip through unsigned storage loses neither the sign nor the
  // top bit.
  bucket.SetInt64("u", 7, INT64_MIN);
  EXPECT_EQ(bucket.GetInt64("u", 7), INT64_MIN);
  EXPECT_FALSE(bucket.GetBool("u", 7));

  bucket.SetInt("u", 8, -1);
  EXPECT_EQ(bucket.GetInt("u", 8), -1);  // the sign survives the 32-bit store
  bucket.SetInt("u", 9, INT32_MIN);
  EXPECT_EQ(bucket.GetInt("u", 9), INT32_MIN);

  EXPECT_EQ(bucket.GetInt("u", 99), 0);
  EXPECT_EQ(bucket.GetInt("other", 7), 0);
}

TEST(StatusBucket, EmptyIdIsIgnored) {
  StatusBucket bucket;
  bucket.SetInt("", 1, 5);
  bucket.SetBool("", 1, true);
  bucket.SetInt64("", 1, 5);
  EXPECT_FALSE(bucket.HasID(""));
  EXPECT_EQ(bucket.GetInt("", 1), 0);
  EXPECT_EQ(bucket.ToString(), "");
}

TEST(StatusBucket, MergeAddsOnlyWhatIsMissing) {
  StatusBucket target;
  target.SetBool("u", 1, true);

  StatusBucket first;
  first.SetInt("u", 4, 4);
  first.SetInt64("v", 2, 9);
  target.Merge(&first);
  EXPECT_TRUE(target.GetBool("u", 1));
  EXPECT_EQ(target.GetInt("u", 4), 4);
  EXPECT_EQ(target.GetInt64("v", 2), 9);

  StatusBucket second;
  second.SetBool("u", 1, false);
  second.SetInt("u", 4, 40);
  // Both keys of `second` already exist in the target, so this merge changes nothing, not even
  // where the incoming value is false.
  target.Merge(&second);
  EXPECT_TRUE(target.GetBool("u", 1));
  EXPECT_EQ(target.GetInt("u", 4), 4);

  // The other bucket is read, never changed.
  EXPECT_FALSE(first.GetBool("u", 1));
  EXPECT_EQ(second.GetInt("u", 4), 40);

  target.Merge(nullptr);
  target.Merge(&target);
  EXPECT_EQ(target.GetInt("u", 4), 4);
}

TEST(StatusBucket, ToStringListsKeysInAscendingOrderWithUnsignedValues) {
  StatusBucket bucket;
  // Keys are inserted out of order and with a negative one among them, so the dump must sort them
  // as signed numbers. The same -1 prints as 4294967295 or 18446744073709551615, depending on the
  // width it was stored with.
  bucket.SetInt("u", 10, -1);
  bucket.SetInt64("u", -3, -1);
  bucket.SetBool("u", 2, false);
  bucket.SetBool("u", 5, true);
  EXPECT_EQ(bucket.ToString(),
            "ID:u\n"
            "==>key:-3 value:18446744073709551615\n"
            "==>key:2 value:false\n"
            "==>key:5 value:true\n"
            "==>key:10 value:4294967295\n");

  bucket.SetInt("w", 1, 1);
  const std::string text = bucket.ToString();
  // Ids come in hash order; each id's block stays whole.
  EXPECT_NE(text.find("ID:w\n==>key:1 value:1\n"), std::string::npos);
  EXPECT_NE(text.find("ID:u\n==>key:-3 value:"), std::string::npos);
}

TEST(StatusBucket, ConcurrentWritersAndReadersLoseNothing) {
  StatusBucket bucket;
  constexpr int kThreads = 4;
  constexpr int kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bucket, t] {
      const std::string id = "id" + std::to_string(t);
      for (int k = 0; k < kKeys; ++k) {
        bucket.SetInt(id, k, k * 10 + t);
        // Each thread owns its own block of keys under the common id, 0 to 499 for the first and
        // 500 to 999 for the second. Nobody overwrites anyone, so every value can be checked
        // afterwards.
        bucket.SetInt("shared", t * kKeys + k, k);
        (void)bucket.GetInt("shared", k);
        (void)bucket.HasID("id0");
      }
    });
  }
  StatusBucket extra;
  extra.SetInt("merged", 1, 1);
  threads.emplace_back([&] {
    // Only the first merge adds the value. Merge does not lock its source, which is fine here
    // because nothing writes to `extra` once the thread runs.
    for (int i = 0; i < 100; ++i) bucket.Merge(&extra);
  });
  // All threads must have ended before the checks, which expect the complete set of values.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(bucket.GetInt("id" + std::to_string(t), k), k * 10 + t);
      ASSERT_EQ(bucket.GetInt("shared", t * kKeys + k), k);
    }
  }
  EXPECT_EQ(bucket.GetInt("merged", 1), 1);
}

}  // namespace
}  // namespace zomirel
