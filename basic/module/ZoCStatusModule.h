// Base of the core's modules: files the module's values in the status store
// under the module's own id.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

namespace zomirel {

// The id must not change while another thread files or reads values through
// the module; the module has no lock of its own.
class ZoCStatusModule {
 public:
  ZoCStatusModule();
  virtual ~ZoCStatusModule();

  ZoCStatusModule(const ZoCStatusModule&) = delete;
  ZoCStatusModule& operator=(const ZoCStatusModule&) = delete;

  // Moves the registration from the old id to this one; an empty id leaves
  // the module unregistered.
  void SetID(const std::string& id);
  void SetID(uint64_t id);
  void ClearID();
  std::string GetID() const;

  bool SetStatusValue(int32_t key, int64_t value);
  bool SetStatusValue(int32_t key, int32_t key2, int64_t value);
  bool SetStatusValue(int32_t key, double value);
  bool SetStatusValue(int32_t key, int32_t key2, double value);
  bool SetStatusValue(int32_t key, const std::string& text);
  bool SetStatusValue(int32_t key, int32_t key2, const std::string& text);
  bool SetStatusValue(int32_t key, const char* text);
  bool SetStatusValue(int32_t key, int32_t key2, const char* text);
  // Any other integer (or bool) is filed as a 64-bit integer, a float as a
  // double; without these a plain int literal would match no overload exactly.
  template <typename T>
    requires std::integral<T> && (!std::same_as<T, int64_t>)
  bool SetStatusValue(int32_t key, T value) {
    return SetStatusValue(key, static_cast<int64_t>(value));
  }
  template <typename T>
    requires std::integral<T> && (!std::same_as<T, int64_t>)
  bool SetStatusValue(int32_t key, int32_t key2, T value) {
    return SetStatusValue(key, key2, static_cast<int64_t>(value));
  }
  bool SetStatusValue(int32_t key, float value) {
    return SetStatusValue(key, static_cast<double>(value));
  }
  bool SetStatusValue(int32_t key, int32_t key2, float value) {
    return SetStatusValue(key, key2, static_cast<double>(value));
  }

  int64_t GetIntValue(int32_t key) const;
  int64_t GetIntValue(int32_t key, int32_t key2) const;
  double GetDoubleValue(int32_t key) const;
  double GetDoubleValue(int32_t key, int32_t key2) const;
  std::string GetStringValue(int32_t key) const;
  std::string GetStringValue(int32_t key, int32_t key2) const;

  static int32_t MakeKey(int32_t key, int32_t key2);

 private:
  std::string id_;
};

}  // namespace zomirel
