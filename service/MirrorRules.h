// Reading a message by rules: each listed field must come with its wire
// type and is handed to its taker; an unlisted field fails the message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/MirrorWire.h"

namespace zomirel::test::mirror {

struct Rule {
  uint32_t number;
  uint32_t wire_type;
  std::function<bool(const Field&)> take;
};

inline bool Apply(std::string_view message, const std::vector<Rule>& rules) {
  std::vector<Field> fields;
  if (!Split(message, &fields)) return false;
  for (const Field& field : fields) {
    const Rule* rule = nullptr;
    for (const Rule& r : rules) {
      if (r.number == field.number) rule = &r;
    }
    if (rule == nullptr || rule->wire_type != field.wire_type || !rule->take(field)) return false;
  }
  return true;
}

template <typename T>
Rule Num(uint32_t number, T* member) {
  return {number, 0, [member](const Field& f) {
            *member = static_cast<T>(f.varint);
            return true;
          }};
}

// A u32 the client writes; a value beyond 32 bits is a client fault.
inline Rule U32(uint32_t number, uint32_t* member) {
  return {number, 0, [member](const Field& f) {
            *member = static_cast<uint32_t>(f.varint);
            return f.varint <= UINT32_MAX;
          }};
}

inline Rule Text(uint32_t number, std::string* member) {
  return {number, 2, [member](const Field& f) {
            member->assign(f.bytes);
            return true;
          }};
}

template <typename T>
Rule Nested(uint32_t number, std::function<bool(std::string_view, T*)> decode, T* member) {
  return {number, 2, [decode, member](const Field& f) { return decode(f.bytes, member); }};
}

}  // namespace zomirel::test::mirror
