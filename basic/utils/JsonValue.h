// The engine's own JSON: server configuration, room commands, cloud-mixing
// requests and the stored log-upload policy are written and read with it.
// Peers and stored files depend on its exact text forms and on what its
// forgiving parser accepts, so neither follows any other JSON dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zomirel {

// A container behind a pointer that stays null while nothing was put in it.
// Most values are neither objects nor arrays, and large arrays hold many of
// them, so an unused map or sequence costs a value one pointer instead of the
// container itself. Reads of an empty box see an empty container; the first
// write makes one. Copies are deep; a move takes the pointer.
template <typename T>
class JsonBox {
 public:
  using value_type = typename T::value_type;
  using size_type = typename T::size_type;
  using iterator = typename T::iterator;
  using const_iterator = typename T::const_iterator;

  JsonBox() = default;
  JsonBox(const T& content) {  // NOLINT: stands in for the container itself
    if (!content.empty()) box_ = std::make_unique<T>(content);
  }
  JsonBox(T&& content) {  // NOLINT
    if (!content.empty()) box_ = std::make_unique<T>(std::move(content));
  }
  JsonBox(std::initializer_list<value_type> items) : JsonBox(T(items)) {}
  JsonBox(const JsonBox& other) : JsonBox(other.get()) {}
  JsonBox(JsonBox&& other) noexcept = default;
  ~JsonBox() = default;

  // The new content is made before the old goes, as it may be part of it.
  JsonBox& operator=(const JsonBox& other) {
    if (this != &other) {
      JsonBox copy(other);
      swap(copy);
    }
    return *this;
  }
  JsonBox& operator=(JsonBox&& other) noexcept {
    JsonBox taken(std::move(other));
    swap(taken);
    return *this;
  }
  JsonBox& operator=(const T& content) {
    JsonBox copy(content);
    swap(copy);
    return *this;
  }
  JsonBox& operator=(T&& content) {
    JsonBox taken(std::move(content));
    swap(taken);
    return *this;
  }
  JsonBox& operator=(std::initializer_list<value_type> items) { return *this = T(items); }

  void swap(JsonBox& other) noexcept { box_.swap(other.box_); }

  const T& get() const { return box_ ? *box_ : Empty(); }
  T& get() {
    if (!box_) box_ = std::make_unique<T>();
    return *box_;
  }
  operator const T&() const { return get(); }  // NOLINT
  operator T&() { return get(); }              // NOLINT
  const T& operator*() const { return get(); }
  T& operator*() { return get(); }
  const T* operator->() const { return &get(); }
  T* operator->() { return &get(); }

  bool empty() const { return !box_ || box_->empty(); }
  size_type size() const { return box_ ? box_->size() : 0; }
  void clear() { box_.reset(); }

  // An empty box gives value-initialized iterators, equal to each other, so
  // walking it makes no container.
  iterator begin() { return box_ ? box_->begin() : iterator(); }
  iterator end() { return box_ ? box_->end() : iterator(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().begin(); }
  const_iterator cend() const { return get().end(); }

  template <typename K>
  iterator find(const K& key) {
    return box_ ? box_->find(key) : iterator();
  }
  template <typename K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <typename K>
  size_type count(const K& key) const {
    return box_ ? box_->count(key) : 0;
  }
  template <typename K>
  decltype(auto) operator[](K&& key) {
    return get()[std::forward<K>(key)];
  }
  template <typename K>
  decltype(auto) operator[](K&& key) const {
    return get()[std::forward<K>(key)];
  }
  template <typename K>
  decltype(auto) at(const K& key) const {
    return get().at(key);
  }
  template <typename K>
  decltype(auto) at(const K& key) {
    return get().at(key);
  }
  template <typename... A>
  decltype(auto) emplace(A&&... args) {
    return get().emplace(std::forward<A>(args)...);
  }
  template <typename... A>
  decltype(auto) emplace_back(A&&... args) {
    return get().emplace_back(std::forward<A>(args)...);
  }
  template <typename... A>
  decltype(auto) insert(A&&... args) {
    return get().insert(std::forward<A>(args)...);
  }
  template <typename... A>
  decltype(auto) erase(A&&... args) {
    return get().erase(std::forward<A>(args)...);
  }
  void push_back(const value_type& item) { get().push_back(item); }
  void push_back(value_type&& item) { get().push_back(std::move(item)); }
  void pop_back() { get().pop_back(); }
  void reserve(size_type count) { get().reserve(count); }
  decltype(auto) front() { return get().front(); }
  decltype(auto) front() const { return get().front(); }
  decltype(auto) back() { return get().back(); }
  decltype(auto) back() const { return get().back(); }

  friend bool operator==(const JsonBox& a, const JsonBox& b) { return a.get() == b.get(); }
  friend bool operator==(const JsonBox& a, const T& b) { return a.get() == b; }

 private:
  static const T& Empty() {
    static const T empty;
    return empty;
  }

  std::unique_ptr<T> box_;
};

class JsonValue {
 public:
  // Member names order bytewise as unsigned bytes, a prefix before the names
  // it starts. Transparent, so lookups by text need no temporary string.
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };

  using Members = std::map<std::string, JsonValue, NameLess>;
  using Elements = std::vector<JsonValue>;

  enum : uint32_t {
    kNull = 0,
    kString = 1,
    kInt = 2,
    kFloat = 3,
    kDouble = 4,
    kObject = 5,
    kArray = 6,
    kBool = 7,
    kUInt64 = 8,
  };

  // Brackets nested deeper than this make the whole text parse as null.
  static constexpr int kMaxDepth = 128;
  // FindMatchingClose's answer when a closer does not match its opener.
  static constexpr size_t kNoMatch = std::string_view::npos;

  // Every field exists in every value; `type` says which one is the content.
  // Ordered so that no padding falls between them.
  uint32_t type = kNull;
  int32_t int_value = 0;
  float float_value = 0.0f;
  bool bool_value = false;
  double double_value = 0.0;
  uint64_t uint64_value = 0;
  std::string string_value;
  JsonBox<Members> members;
  JsonBox<Elements> elements;

  JsonValue() = default;
  JsonValue(int32_t value);
  JsonValue(double value);
  JsonValue(uint64_t value);
  JsonValue(bool value);
  JsonValue(const char* value);  // without it a literal would pick the bool
  JsonValue(std::string_view value);
  JsonValue(const std::string& value);
  JsonValue(std::string&& value);
  JsonValue(const Members& value);
  JsonValue(Members&& value);
  JsonValue(const Elements& value);
  JsonValue(Elements&& value);

  // A copy takes the type and the content the type names; a new copy leaves
  // every other field empty, an assigned-to value keeps its other fields.
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  // A moved value arrives unchanged, so containers relocate values intact;
  // move assignment follows the assignment rule above.
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  friend void swap(JsonValue& a, JsonValue& b) noexcept;

  // Each reads its own field whatever the type.
  int32_t AsInt() const { return int_value; }
  float AsFloat() const { return float_value; }
  double AsDouble() const { return double_value; }
  uint64_t AsUInt64() const { return uint64_value; }
  bool AsBool() const { return bool_value; }
  const std::string& AsString() const { return string_value; }
  std::string AsStringCopy() const { return string_value; }

  Members GetMembers() const { return members; }
  Elements GetArray() const { return elements; }

  // Member count of an object, element count of an array, 1 otherwise.
  size_t Size() const;
  size_t ArraySize() const { return elements.size(); }

  // The element at `index`, or a null value when there is none.
  const JsonValue& At(size_t index) const;

  // The named member, created as null when missing (the type is unchanged).
  JsonValue& operator[](std::string_view name);
  JsonValue& operator[](const char* name);
  JsonValue& MapGetOrInsert(std::string_view name) { return (*this)[name]; }

  // The named member without creating it; a missing one reads as null.
  const JsonValue& operator[](std::string_view name) const;
  const JsonValue& operator[](const char* name) const;
  const JsonValue& MapGet(std::string_view name) const { return (*this)[name]; }

  bool HasMember(std::string_view name) const { return HasMember(members, name); }
  // Index of the first listed name that is not a member, -1 when none is.
  int32_t FindMissingMember(const std::vector<std::string>& names) const {
    return FindMissingMember(members, names);
  }
  int32_t FindMissingMember(const char* const* names, int32_t count) const {
    return FindMissingMember(members, names, count);
  }

  // The same helpers for a bare member map that will become an object.
  static bool HasMember(const Members& members, std::string_view name);
  static int32_t FindMissingMember(const Members& members, const std::vector<std::string>& names);
  static int32_t FindMissingMember(const Members& members, const char* const* names, int32_t count);

  void Append(const JsonValue& value);
  void Append(JsonValue&& value);
  // Inserts before the element at `index` (at the end when `index` equals the
  // count); false for an index past the end.
  bool Insert(size_t index, const JsonValue& value);

  // Only the type changes; the fields keep their content.
  void SetNull() { type = kNull; }
  void ClearMembers() { members.clear(); }
  void ClearElements() { elements.clear(); }

  // The first element equal to `value`, or nullptr.
  const JsonValue* Find(const JsonValue& value) const;
  bool Contains(const JsonValue& value) const { return Find(value) != nullptr; }

  // Same-type values compare by content; across types only int, float and
  // double compare, by number.
  bool operator==(const JsonValue& other) const;

  // Compact text of an object or array; empty for any other type.
  std::string ToString() const;
  // Compact text of any value.
  std::string ValueToString() const;
  // Text of any value for people to read: each member and element on a line
  // of its own, `indent` blanks (at least 1) deeper than its container, ": "
  // after names; empty objects and arrays stay "{}" and "[]". Parses back to
  // the same value as the compact text.
  std::string ToPrettyString(int indent = 2) const;

  // Text that is not accepted gives a null value; nothing is thrown or logged.
  static JsonValue Parse(std::string_view text);
  static JsonValue Parse(const char* text);
  static JsonValue ParseArray(std::string_view text);
  // Consumes one value from the start of `text`, leaving the rest in `text`.
  static JsonValue ParseValue(std::string_view& text, bool* error);
  // Position of the bracket that closes the one at text[0]; the length when
  // the text ends first; 1 for text shorter than two; kNoMatch on a mismatch.
  static size_t FindMatchingClose(std::string_view text);

 private:
  void AssignContent(const JsonValue& other);
  void AssignContent(JsonValue&& other);
};

}  // namespace zomirel
