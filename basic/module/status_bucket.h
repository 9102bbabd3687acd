// A snapshot of typed statistics filed by id and integer key. The audio side
// fills one per device and stream and merges them for each statistics query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class StatusBucket {
 public:
  // Value types as they are stored; a getter answers only for its own type.
  static constexpr uint32_t kTypeBool = 1;
  static constexpr uint32_t kTypeInt = 2;
  static constexpr uint32_t kTypeInt64 = 3;

  StatusBucket();
  ~StatusBucket();
  StatusBucket(const StatusBucket&) = delete;
  StatusBucket& operator=(const StatusBucket&) = delete;

  // An empty id stores nothing. A value replaces whatever the key held,
  // whatever its type.
  void SetBool(const std::string& id, int32_t key, bool value);
  void SetInt(const std::string& id, int32_t key, int32_t value);
  void SetInt64(const std::string& id, int32_t key, int64_t value);

  // False or 0 for an empty or missing id or key, and for a value stored
  // under another type: values are never converted.
  bool GetBool(const std::string& id, int32_t key) const;
  int32_t GetInt(const std::string& id, int32_t key) const;
  int64_t GetInt64(const std::string& id, int32_t key) const;

  // True when the id has a table here, even an empty one.
  bool HasID(const std::string& id) const;

  // Copies every value of `other` that this bucket lacks; values this bucket
  // already holds win. Only this bucket's lock is taken: the caller keeps
  // `other` still while it is merged.
  void Merge(const StatusBucket* other);

  // One "ID:<id>" line per id, then "==>key:<key> value:<value>" per key in
  // ascending key order.
  std::string ToString() const;

 private:
  struct TypedValue {
    uint32_t type = 0;
    uint64_t bits = 0;
  };
  using KeyTable = std::map<int32_t, TypedValue>;

  void Set(const std::string& id, int32_t key, uint32_t type, uint64_t bits);
  // The stored bits when the key holds a value of `type`, else 0.
  uint64_t Get(const std::string& id, int32_t key, uint32_t type) const;

  mutable ZoCMutex mutex_{false};
  std::unordered_map<std::string, KeyTable> table_;
};

}  // namespace zomirel
