// A small strict JSON value for the files the platform layer keeps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zomirel::platform {

// One JSON value. Integers keep their exact 64-bit value: a negative integer
// is kInt, a non-negative one kUInt; numbers with a fraction or exponent, or
// beyond 64 bits, are kDouble. Strings hold UTF-8 bytes, NULs included.
class JsonText {
 public:
  enum class Type { kNull, kBool, kInt, kUInt, kDouble, kString, kArray, kObject };
  using Array = std::vector<JsonText>;
  using Object = std::map<std::string, JsonText>;

  static constexpr int kDefaultMaxDepth = 64;

  JsonText() = default;
  JsonText(const JsonText& other);
  JsonText& operator=(const JsonText& other);
  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(JsonText&&) noexcept = default;
  ~JsonText() = default;
  static JsonText Null() { return JsonText(); }
  static JsonText Bool(bool value);
  static JsonText Int(int64_t value);
  static JsonText UInt(uint64_t value);
  static JsonText Double(double value);
  static JsonText String(std::string value);
  static JsonText MakeArray(Array items = {});
  static JsonText MakeObject(Object members = {});

  // Strict RFC 8259 text: one value, no comments, no trailing commas, valid
  // UTF-8, paired surrogates, no duplicate member names, at most `max_depth`
  // nested arrays and objects. On failure `error` says where and why.
  static bool Parse(std::string_view text, JsonText* out, std::string* error = nullptr,
                    int max_depth = kDefaultMaxDepth);

  // Compact text, or indented by two spaces when `pretty`. Fails for strings
  // or names that are not valid UTF-8 and for non-finite numbers.
  bool Write(std::string* out, bool pretty = false) const;

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }
  bool IsNumber() const {
    return type_ == Type::kInt || type_ == Type::kUInt || type_ == Type::kDouble;
  }

  // Typed reads: false, leaving `out` alone, when the value does not hold
  // that type exactly (an integer outside the range also fails).
  bool GetBool(bool* out) const;
  bool GetInt64(int64_t* out) const;
  bool GetUInt64(uint64_t* out) const;
  bool GetDouble(double* out) const;  // any number
  const std::string* GetString() const;

  const Array* GetArray() const;
  Array* GetArray();
  const Object* GetObject() const;
  Object* GetObject();

  // Member of an object, or nullptr.
  const JsonText* Find(const std::string& name) const;

  static bool IsValidUtf8(std::string_view text);

  // Same type and value; kInt and kUInt holding the same number are equal.
  bool operator==(const JsonText& other) const;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  // Behind pointers so that a JsonText can hold JsonTexts; copies are deep.
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

}  // namespace zomirel::platform
