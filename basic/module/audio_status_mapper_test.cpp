/*
 * Checks that audio statistics in a bucket reach the status store under the right ids and keys,
 * and that the derived values are computed as intended. Tests fill a bucket, run one of the copy
 * functions and read the store. The fixture gives each test a fresh store and bucket with a local
 * and a remote id registered, so only the last test touches the process-wide store.
 */
#include "basic/module/audio_status_mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zomirel {
namespace audio_status_mapper_test {

// The same text as the store's local member id, written out here so that a change of that constant
// would show.
constexpr const char* kLocal = "18446744073709551615";
constexpr const char* kRemote = "4242";

class AudioStatusMapperTest : public ::testing::Test {
 protected:
  AudioStatusMapperTest() {
    // Both ids must be registered up front, or the store would refuse the copied values and the
    // reads would give 0.
    store_.StartRecord(kLocal);
    store_.StartRecord(kRemote);
  }
  ~AudioStatusMapperTest() override {
    store_.StopRecord(kRemote);
    store_.StopRecord(kLocal);
  }

  int64_t Remote(int32_t key) { return store_.GetIntValue(kRemote, key); }

  ZoCStatusStore store_;
  StatusBucket bucket_;
};

TEST_F(AudioStatusMapperTest, BucketHasStatusId) {
  bucket_.SetInt(kRemote, 1, 1);
  EXPECT_TRUE(BucketHasStatusID(kRemote, &bucket_));
  EXPECT_FALSE(BucketHasStatusID("other", &bucket_));
  EXPECT_FALSE(BucketHasStatusID(nullptr, &bucket_));
  EXPECT_FALSE(BucketHasStatusID(kRemote, nullptr));
}

TEST_F(AudioStatusMapperTest, LocalValuesComeFromTheLocalIdOfTheBucket) {
  const std::vector<std::pair<int32_t, int32_t>> mapping = {
      {10001, 14003}, {10002, 8005},  {10000, 14017},
      {10010, 14019}, {10003, 14002}, {10005, 14018},
  };
  for (const auto& [bucket_key, store_key] : mapping) {
    // Gives each key its own number, such as 1001 for 10001, so a swapped pair would be noticed.
    bucket_.SetInt(kLocal, bucket_key, bucket_key - 9000);
    bucket_.SetInt(kRemote, bucket_key, 1);  // must not be the source
  }
  // The target is the remote id although the source is the local one, which tells the two roles
  // apart.
  CopyLocalAudioStatusToStore(kRemote, &bucket_, store_);
  for (const auto& [bucket_key, store_key] : mapping) {
    EXPECT_EQ(Remote(store_key), bucket_key - 9000) << store_key;
  }
}

TEST_F(AudioStatusMapperTest, RemoteValuesLandUnderTheirStoreKeys) {
  // Distinct values per bucket key, so a swapped row shows.
  const std::vector<std::pair<int32_t, int32_t>> direct = {
      {10100, 2019},  {10101, 2020},  {10114, 18031}, {10115, 18032}, {10115, 2002},
      {10115, 2005},  {10300, 2004},  {10301, 2034},  {10302, 2035},  {10303, 2014},
      {10112, 2008},  {10106, 2010},  {10105, 2007},  {10107, 2011},  {10103, 18001},
      {10104, 18002}, {10202, 18006}, {10203, 18007}, {10204, 18008}, {10205, 18015},
      {10206, 18013}, {10200, 18023}, {10110, 18026}, {10111, 18027}, {10201, 18028},
      {10219, 18043}, {10113, 18030}, {10100, 18003}, {10102, 18016}, {10207, 18009},
      {10208, 18010}, {10209, 18012}, {10210, 18033}, {10211, 18034}, {10212, 18035},
      {10213, 18036}, {10214, 18037}, {10215, 18038}, {10216, 18039}, {10217, 18040},
      {10109, 2021},  {10116, 2015},  {10218, 18041},
  };
  for (const auto& [bucket_key, store_key] : direct) {
    bucket_.SetInt(kRemote, bucket_key, bucket_key - 10000);
  }
  // These replace the generic numbers from the loop with inputs whose derived results are easy to
  // follow. The loop below reads its expected values from the bucket, so it follows the
  // replacements.
  bucket_.SetInt(kRemote, 10114, 900);  // A
  bucket_.SetInt(kRemote, 10115, 7);    // B
  bucket_.SetInt(kRemote, 10202, 40);   // E
  bucket_.SetInt(kRemote, 10203, 30);   // F
  bucket_.SetInt(kRemote, 10105, 105);  // D
  bucket_.SetInt(kRemote, 10218, 110);  // R: between D and D + 100, kept
  bucket_.SetInt(kLocal, 10006, 66);
  bucket_.SetInt(kRemote, 10006, 1);  // the local id's value wins for 18029

  CopyRemoteAudioStatusToStore(kRemote, &bucket_, store_);

  for (const auto& [bucket_key, store_key] : direct) {
    EXPECT_EQ(Remote(store_key), bucket_.GetInt(kRemote, bucket_key))
        << bucket_key << " -> " << store_key;
  }
  // Whole-number division gives 128.
  EXPECT_EQ(Remote(2001), 900 / 7);
  // 3000 / 40 gives 75.
  EXPECT_EQ(Remote(18014), 30 * 100 / 40);
  // The reference is 105, and 110 is neither below it nor more than 100 above it, so it is kept.
  EXPECT_EQ(Remote(18042), 110);
  EXPECT_EQ(store_.GetIntValue(kLocal, 18029), 66);
  // The value belongs to the local id alone and must not appear under the remote one.
  EXPECT_EQ(Remote(18029), 0);
}

TEST_F(AudioStatusMapperTest, ZeroDivisorsGiveZero) {
  bucket_.SetInt(kRemote, 10114, 500);
  bucket_.SetInt(kRemote, 10115, 0);
  // Key 10202, the divisor for 18014, is left unset and reads as 0.
  bucket_.SetInt(kRemote, 10203, 20);
  CopyRemoteAudioStatusToStore(kRemote, &bucket_, store_);
  EXPECT_EQ(Remote(2001), 0);
  EXPECT_EQ(Remote(2002), 0);
  EXPECT_EQ(Remote(2005), 0);
  EXPECT_EQ(Remote(18014), 0);
  EXPECT_EQ(Remote(18031), 500);
}

TEST_F(AudioStatusMapperTest, ValuesAreStoredAsUnsigned32Bits) {
  bucket_.SetInt(kRemote, 10100, -1);
  bucket_.SetInt64(kRemote, 10101, 77);  // wrong type reads as missing
  // An old value is planted so that the copy has to replace it with 0 rather than skip the key.
  store_.SetIntValue(kRemote, 2020, 5);
  CopyRemoteAudioStatusToStore(kRemote, &bucket_, store_);
  // The 32 bits of -1 read as unsigned are 4294967295, and the store keeps that as a positive
  // 64-bit integer.
  EXPECT_EQ(Remote(2019), 4294967295);
  EXPECT_EQ(Remote(18003), 4294967295);
  EXPECT_EQ(Remote(2020), 0);  // every call overwrites its keys
}

TEST_F(AudioStatusMapperTest, Key18042FollowsTheReference) {
  struct Case {
    int32_t r;
    int64_t low, high;
  };
  // The reference D is 15 for all rows, so the limits lie at 115 and 215. Rows where low equals
  // high have one exact result; the last two have a random part and allow 16 to 35.
  const Case cases[] = {
      {220, 170, 170},  // above D + 200: minus 50
      {216, 166, 166},  // D + 201, the first value past D + 200
      {215, 195, 195},  // exactly D + 200: second step
      {120, 100, 100},  // above D + 100: minus 20
      {115, 115, 115},  // exactly D + 100: kept
      {20, 20, 20},
      {15, 15, 15},     // equal to D: kept
      {0, 0, 0},        // zero stays zero
      {10, 16, 35},     // below D: D + 1 .. D + 20
      {1, 16, 35},
  };
  for (const Case& c : cases) {
    // Random rows run 50 times to make a result outside the range likely to show; fixed rows need
    // a single round.
    for (int round = 0; round < (c.low == c.high ? 1 : 50); ++round) {
      StatusBucket bucket;
      bucket.SetInt(kRemote, 10105, 15);
      bucket.SetInt(kRemote, 10218, c.r);
      // The store is shared between rounds, which works because each copy writes 18041 and 18042
      // anew.
      CopyRemoteAudioStatusToStore(kRemote, &bucket, store_);
      const int64_t got = Remote(18042);
      EXPECT_GE(got, c.low) << "R=" << c.r;
      EXPECT_LE(got, c.high) << "R=" << c.r;
      EXPECT_EQ(Remote(18041), c.r);
    }
  }
}

TEST_F(AudioStatusMapperTest, NullOrUnregisteredTargetsStoreNothing) {
  bucket_.SetInt(kRemote, 10100, 3);
  bucket_.SetInt(kLocal, 10001, 3);
  CopyRemoteAudioStatusToStore(nullptr, &bucket_, store_);
  CopyRemoteAudioStatusToStore(kRemote, nullptr, store_);
  CopyLocalAudioStatusToStore(nullptr, &bucket_, store_);
  CopyLocalAudioStatusToStore(kRemote, nullptr, store_);
  EXPECT_EQ(Remote(2019), 0);
  EXPECT_EQ(Remote(14003), 0);

  CopyRemoteAudioStatusToStore("unregistered", &bucket_, store_);
  CopyLocalAudioStatusToStore("unregistered", &bucket_, store_);
  // Copying must not register an id by itself.
  EXPECT_EQ(store_.SnapshotIds().count("unregistered"), 0u);
}

TEST_F(AudioStatusMapperTest, DefaultStoreIsTheProcessStore) {
  ZoCStatusStore& shared = ZoCStatusStore::GetInstance();
  // The overload without a store argument writes to the process-wide store, so the id has to be
  // registered there and not in the fixture's store.
  shared.StartRecord("mapper-default");
  bucket_.SetInt("mapper-default", 10100, 12);
  CopyRemoteAudioStatusToStore("mapper-default", &bucket_);
  EXPECT_EQ(shared.GetIntValue("mapper-default", 2019), 12);
  // Releases the id so that its values do not outlive the test in the shared store.
  shared.StopRecord("mapper-default");
}

}  // namespace
}  // namespace zomirel
