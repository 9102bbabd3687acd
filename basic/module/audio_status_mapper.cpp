/*
 * Copies audio statistics from a bucket into the status store, translating bucket keys into store
 * keys. The local copy reads the bucket's local id and files under the caller's id, while the
 * remote copy reads and files under the same id apart from one local value. Numbers pass through
 * Read and Write as unsigned 32-bit values. The remote copy also derives two ratios and one
 * adjusted value, and the overloads without a store use the process-wide one.
 */
#include "basic/module/audio_status_mapper.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zomirel {
namespace {

// The reporting side reads every value as the unsigned 32-bit number of the
// bucket's bits, so -1 arrives as 4294967295 and arithmetic wraps the same way.
uint32_t Read(const StatusBucket& bucket, const std::string& id, int32_t key) {
  return static_cast<uint32_t>(bucket.GetInt(id, key));
}

void Write(ZoCStatusStore& store, const char* id, int32_t key, uint32_t value) {
  // Widening from unsigned keeps the number non-negative. The result is not looked at, so values
  // for an unregistered id are dropped quietly.
  store.SetIntValue(id, key, static_cast<int64_t>(value));
}

// A value far above the reference is pulled towards it; a non-zero one below
// it is lifted just above it, with a little spread so reports do not repeat.
uint32_t AdjustAgainstReference(uint32_t value, uint32_t reference) {
  // The larger gap must be tested first, since such a value also passes the next test. With
  // reference 15, 220 becomes 170, 120 becomes 100 and 115 stays.
  if (value > reference + 200) return value - 50;
  if (value > reference + 100) return value - 20;
  if (value != 0 && value < reference) {
    // Adds 1 to 20, so with reference 15 a value of 10 ends between 16 and 35.
    return reference + static_cast<uint32_t>(std::rand()) % 20 + 1;
  }
  return value;
}

struct KeyPair {
  int32_t bucket_key;
  int32_t store_key;
};

}  // namespace

bool BucketHasStatusID(const char* id, const StatusBucket* bucket) {
  if (id == nullptr || bucket == nullptr) return false;
  return bucket->HasID(id);
}

void CopyLocalAudioStatusToStore(const char* id, const StatusBucket* bucket) {
  CopyLocalAudioStatusToStore(id, bucket, ZoCStatusStore::GetInstance());
}

void CopyLocalAudioStatusToStore(const char* id, const StatusBucket* bucket,
                                 ZoCStatusStore& store) {
  if (id == nullptr || bucket == nullptr) return;
  static constexpr KeyPair kLocalKeys[] = {
      {10001, 14003}, {10002, 8005},  {10000, 14017},
      {10010, 14019}, {10003, 14002}, {10005, 14018},
  };
  const std::string local = ZoCStatusStore::kLocalMemberId;
  for (const KeyPair& pair : kLocalKeys) {
    Write(store, id, pair.store_key, Read(*bucket, local, pair.bucket_key));
  }
}

void CopyRemoteAudioStatusToStore(const char* id, const StatusBucket* bucket) {
  CopyRemoteAudioStatusToStore(id, bucket, ZoCStatusStore::GetInstance());
}

void CopyRemoteAudioStatusToStore(const char* id, const StatusBucket* bucket,
                                  ZoCStatusStore& store) {
  if (id == nullptr || bucket == nullptr) return;
  const std::string member = id;
  auto copy = [&](int32_t bucket_key, int32_t store_key) {
    Write(store, id, store_key, Read(*bucket, member, bucket_key));
  };

  copy(10100, 2019);
  copy(10101, 2020);
  const uint32_t a = Read(*bucket, member, 10114);
  const uint32_t b = Read(*bucket, member, 10115);
  Write(store, id, 18031, a);
  Write(store, id, 18032, b);
  // Whole-number division, with 0 standing in when the divisor is 0: 900 and 7 give 128.
  Write(store, id, 2001, b == 0 ? 0 : a / b);
  Write(store, id, 2002, b);
  Write(store, id, 2005, b);
  copy(10300, 2004);
  copy(10301, 2034);
  copy(10302, 2035);
  copy(10303, 2014);
  copy(10112, 2008);
  copy(10106, 2010);
  // Kept in a variable because it is also the reference for 18042 at the end.
  const uint32_t d = Read(*bucket, member, 10105);
  Write(store, id, 2007, d);
  copy(10107, 2011);
  copy(10103, 18001);
  copy(10104, 18002);
  const uint32_t e = Read(*bucket, member, 10202);
  const uint32_t f = Read(*bucket, member, 10203);
  Write(store, id, 18006, e);
  Write(store, id, 18007, f);
  copy(10204, 18008);
  copy(10205, 18015);
  copy(10206, 18013);
  // Multiplying before dividing keeps the fraction from being lost: 30 and 40 give 75, where 30 /
  // 40 would give 0.
  Write(store, id, 18014, e == 0 ? 0 : (f * 100u) / e);
  copy(10200, 18023);
  copy(10110, 18026);
  copy(10111, 18027);
  copy(10201, 18028);
  copy(10219, 18043);
  copy(10113, 18030);
  copy(10100, 18003);
  copy(10101, 2020);
  copy(10102, 18016);
  copy(10207, 18009);
  copy(10208, 18010);
  copy(10209, 18012);
  // The eight keys 10210 to 10217 map in order to 18033 to 18040.
  for (int32_t key = 10210; key <= 10217; ++key) copy(key, key + 7823);
  copy(10109, 2021);
  const std::string local = ZoCStatusStore::kLocalMemberId;
  // Read from and filed under the local id rather than the member's, so it lands only while the
  // local id is registered.
  Write(store, ZoCStatusStore::kLocalMemberId, 18029, Read(*bucket, local, 10006));
  copy(10116, 2015);
  const uint32_t r = Read(*bucket, member, 10218);
  // The unadjusted number stays available under 18041; only 18042 gets the adjusted one.
  Write(store, id, 18041, r);
  Write(store, id, 18042, AdjustAgainstReference(r, d));
}

}  // namespace zomirel
