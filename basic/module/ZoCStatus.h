// Status-store access with an explicit id, taking loosely typed values the way
// the media pipeline side hands them over.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

namespace zomirel {

class ZoCStatus {
 public:
  ZoCStatus() = delete;

  static void startRecord(const std::string& id);
  static void stopRecord(const std::string& id);

  // A float or double is filed as a double, any other arithmetic value
  // (integers and bools alike) as a 64-bit integer, a std::string or C text
  // as text. An empty value or id, or any other type, is refused.
  static bool setValue(const std::any& value, const std::string& id, int key);
  static bool setValue(const std::any& value, const std::string& id, int key, uint16_t key2);

  // An empty id reads 0, 0.0 and no string at all.
  static long long intValueForID(const std::string& id, int key);
  static long long intValueForID(const std::string& id, int key, uint16_t key2);
  static double doubleValueForID(const std::string& id, int key);
  static double doubleValueForID(const std::string& id, int key, uint16_t key2);
  static std::optional<std::string> stringValueForID(const std::string& id, int key);
  static std::optional<std::string> stringValueForID(const std::string& id, int key, uint16_t key2);
};

}  // namespace zomirel
