// Keeps the last token record across runs, so that the next room entry can
// skip the key agreement. The record, channel key included, lives in the
// user defaults under "Qumo.0x0.Token" (a file only its owner can read) as
// the bytes of its encoding; nothing of it is ever logged.
//
// The record carries the state of the key's nonce counters, so only one run
// at a time may use it: a store reads and writes the record only while it
// holds the advisory lock "token.lock" beside the defaults file. The lock is
// taken without waiting and kept until Release or the store's end (a run
// that dies drops it with its descriptors). A run that finds it taken keeps
// nothing across runs and agrees a key of its own.
#pragma once

#include <string>

#include "qumo/src/Signaling/TokenRecord.h"

namespace zomirel {

class QumoTokenStore {
 public:
  static constexpr const char* kDefaultsKey = "Qumo.0x0.Token";
  static constexpr const char* kLockFileName = "token.lock";
  // Bound of one stored record's encoding.
  static constexpr uint32_t kMaxEncodedBytes = 8192;

  QumoTokenStore() = default;
  ~QumoTokenStore();
  QumoTokenStore(const QumoTokenStore&) = delete;
  QumoTokenStore& operator=(const QumoTokenStore&) = delete;

  // Takes the lock if it is free; true when this store holds it afterwards.
  bool Acquire();
  void Release();
  bool held() const { return lock_fd_ >= 0; }

  // False when the lock is not held, the record does not fit or could not
  // be written (logged). On true the record is on disk (written to a
  // temporary file, synced and renamed) before the call returns.
  bool Save(const TokenRecord& record);
  // False when the lock is not held, nothing is stored or the stored bytes
  // do not decode; the record is then left as constructed.
  bool Load(TokenRecord* record) const;
  // True when nothing is stored afterwards; false without the lock.
  bool Clear();

  // The lock file the next Acquire uses.
  static std::string LockPath();

 private:
  int lock_fd_ = -1;
};

}  // namespace zomirel
