// The process-wide table of the engine's latest statistics and states, filed
// under a writer-chosen id and a numeric key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class ZoCStatusStore {
 public:
  // Id under which the local member's values are filed (the largest uint64 in decimal).
  static constexpr const char* kLocalMemberId = "18446744073709551615";

  static ZoCStatusStore& GetInstance();

  // The key keeps its low 20 bits and key2 (the stream type) its low 12.
  static int32_t MakeKey(uint32_t key, uint32_t key2);

  ZoCStatusStore();
  ~ZoCStatusStore();

  ZoCStatusStore(const ZoCStatusStore&) = delete;
  ZoCStatusStore& operator=(const ZoCStatusStore&) = delete;

  // Values can be stored under an id only while some holder has it registered;
  // they are freed when the last holder stops.
  void StartRecord(const char* id);
  void StopRecord(const char* id);

  // False when the id is not registered (or null); nothing is stored then.
  bool SetIntValue(const char* id, int32_t key, int64_t value);
  bool SetDoubleValue(const char* id, int32_t key, double value);
  bool SetStringValue(const char* id, int32_t key, const char* text);

  // Type-strict: a missing value or one of another type reads 0, 0.0 or "".
  int64_t GetIntValue(const char* id, int32_t key);
  double GetDoubleValue(const char* id, int32_t key);
  // A copy made under the lock, so a concurrent writer cannot pull it away.
  std::string GetStringValue(const char* id, int32_t key);

  // Every id that currently has a value table.
  std::set<std::string> SnapshotIds();

 private:
  // monostate is a record not yet set; a key holds whichever type was stored last.
  using Value = std::variant<std::monostate, int64_t, double, std::string>;
  using ValueTable = std::map<int32_t, Value>;

  template <typename T>
  bool Store(const char* id, int32_t key, T&& value);
  template <typename T>
  T Load(const char* id, int32_t key);

  ZoCMutex mutex_{false};
  std::map<std::string, int32_t, std::less<>> counts_;
  std::map<std::string, std::unique_ptr<ValueTable>, std::less<>> tables_;
};

}  // namespace zomirel
