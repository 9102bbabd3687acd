// The service's endpoints, hosts, ports, application ids and keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JsonText.h"

namespace zomirel::platform {

// Read from $XDG_CONFIG_HOME/qumo/service.json; nothing of the kind is built
// into the engine, so a missing key gives the caller's default. Values are
// found by a dotted path of member names ("datareport.host").
class ServiceConfig {
 public:
  // Reads the file now and makes the result current. A missing, unreadable
  // or corrupt file gives an empty configuration (and a log line).
  static std::shared_ptr<const ServiceConfig> Load();
  // The configuration last loaded; loads again when the file's location has
  // changed since (the environment moved it) or nothing was loaded yet.
  static std::shared_ptr<const ServiceConfig> Current();
  // A configuration from text, for components and tests given one directly.
  static std::shared_ptr<const ServiceConfig> FromText(std::string_view text);
  static std::string FilePath();

  // True when a file was read and parsed.
  bool loaded() const { return loaded_; }
  bool Has(std::string_view path) const;
  std::string GetString(std::string_view path, const std::string& fallback = std::string()) const;
  int64_t GetInt(std::string_view path, int64_t fallback = 0) const;
  // Empty when the path is missing or is not an array of strings.
  std::vector<std::string> GetStringList(std::string_view path) const;

 private:
  ServiceConfig() = default;
  const JsonText* Find(std::string_view path) const;

  JsonText root_;
  bool loaded_ = false;
};

}  // namespace zomirel::platform
