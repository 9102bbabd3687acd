// The application's persistent key-value settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zomirel::platform {

// One JSON file, $XDG_CONFIG_HOME/qumo/defaults.json (0600, folder 0700).
// Every change re-reads the file under an inter-process lock and is written
// through a temporary file, an fsync and a rename, so processes that share
// the file keep each other's keys and a crash never leaves half a file. A
// getter takes no lock (the rename shows it the whole file, old or new), so
// it never waits for another writer's fsync. A file that cannot be read or
// parsed is moved aside to "defaults.json.bad".
// The location follows the environment at the time of each call.
//
// The setters wait for that write, fsync included. A thread that must never
// wait for the disk (an audio or video thread) uses the deferred setter: the
// value is kept in memory at once and the store's own writer thread
// ("qumo.defaults") writes it the same way soon after.
class UserDefaults {
 public:
  static UserDefaults& Standard();

  // Getters answer `fallback` when the key is missing or holds another type.
  uint64_t GetUInt64(const std::string& key, uint64_t fallback = 0);
  uint32_t GetUInt32(const std::string& key, uint32_t fallback = 0);
  std::string GetString(const std::string& key, const std::string& fallback = std::string());
  std::map<std::string, std::string> GetStringMap(const std::string& key);
  // Empty when the key is missing or holds no bytes value.
  std::vector<uint8_t> GetBytes(const std::string& key);

  // Setters answer false (and log) when the value could not be stored; a
  // string or map must be valid UTF-8, embedded NULs included.
  bool SetUInt64(const std::string& key, uint64_t value);
  bool SetUInt32(const std::string& key, uint32_t value);
  bool SetString(const std::string& key, const std::string& value);
  bool SetStringMap(const std::string& key, const std::map<std::string, std::string>& value);
  // Any bytes; kept in the file as {"bytes": "<lower-case hex>"}.
  bool SetBytes(const std::string& key, const std::vector<uint8_t>& value);

  // Keeps the values without touching the disk and returns; the writer
  // thread stores them, together, in the file of the environment at the
  // time of this call. Values a key is given again before they are written
  // are written once, the last one. Until then the getters of this process
  // answer them, and a setter or Remove of the same key called later wins
  // over them. False (logged) when a key is not valid UTF-8; a failed write
  // is logged.
  bool SetUInt64Deferred(const std::map<std::string, uint64_t>& values);
  // Waits until every deferred value kept before the call is written. False
  // when a deferred write failed since the last Flush.
  bool Flush();

  bool Has(const std::string& key);
  // True when the key is gone afterwards (also when it was never there).
  bool Remove(const std::string& key);

  // The file the next call uses.
  static std::string FilePath();

 private:
  UserDefaults() = default;
};

}  // namespace zomirel::platform
