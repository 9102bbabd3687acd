// The application's persistent key-value settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zomirel::platform {

// One JSON file, $XDG_CONFIG_HOME/qumo/defaults.json (0600, folder 0700).
// Every operation re-reads the file under an inter-process lock, and every
// change is written through a temporary file and a rename, so processes that
// share the file keep each other's keys and a crash never leaves half a file.
// A file that cannot be read or parsed is moved aside to "defaults.json.bad".
// The location follows the environment at the time of each call.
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

  bool Has(const std::string& key);
  // True when the key is gone afterwards (also when it was never there).
  bool Remove(const std::string& key);

  // The file the next call uses.
  static std::string FilePath();

 private:
  UserDefaults() = default;
};

}  // namespace zomirel::platform
