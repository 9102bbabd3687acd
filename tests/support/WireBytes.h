// Wire bytes for codec tests: run an encoder over a fixed buffer, run a
// decoder over an exact-size heap copy (so that any read past the end is an
// AddressSanitizer report), and spell bytes as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "basic/utils/zog_pb.h"

namespace zomirel::test {

// The bytes `encode(PbBuffer*)` wrote into `capacity` bytes, or nullopt when
// it returned false.
template <typename Encode>
std::optional<std::string> EncodeWith(Encode&& encode, uint32_t capacity = 2048) {
  auto storage = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);
  PbBuffer out{storage.get(), capacity, 0};
  if (!encode(&out)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(storage.get()), out.position);
}

// T::Encode(record, out).
template <typename T>
std::optional<std::string> EncodeRecord(const T& record, uint32_t capacity = 2048) {
  return EncodeWith([&record](PbBuffer* out) { return T::Encode(record, out); }, capacity);
}

// `decode(PbBuffer*)` over a heap copy of exactly bytes.size() bytes;
// `end_position`, when given, receives where the cursor stopped.
template <typename Decode>
bool DecodeWith(const std::string& bytes, Decode&& decode, uint32_t* end_position = nullptr) {
  auto storage = std::make_unique<uint8_t[]>(bytes.size() == 0 ? 1 : bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) storage[i] = static_cast<uint8_t>(bytes[i]);
  PbBuffer in{bytes.empty() ? nullptr : storage.get(), static_cast<uint32_t>(bytes.size()), 0};
  const bool ok = decode(&in);
  if (end_position != nullptr) *end_position = in.position;
  return ok;
}

// T::Decode(record, in).
template <typename T>
bool DecodeRecord(const std::string& bytes, T* record) {
  return DecodeWith(bytes, [record](PbBuffer* in) { return T::Decode(record, in); });
}

inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Protobuf pieces spelled by hand, for expected bytes and crafted inputs.
inline std::string WireVarint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
inline std::string WireTag(uint32_t field, uint32_t wire_type) {
  return WireVarint((uint64_t{field} << 3) | wire_type);
}
// A varint field.
inline std::string WireInt(uint32_t field, uint64_t value) {
  return WireTag(field, 0) + WireVarint(value);
}
// A length-delimited field: text, bytes or a nested message.
inline std::string WireLen(uint32_t field, const std::string& payload) {
  return WireTag(field, 2) + WireVarint(payload.size()) + payload;
}

// "0a 03 61 62 63": for failure messages.
inline std::string Hex(const std::string& bytes) {
  std::string text;
  char cell[4];
  for (unsigned char c : bytes) {
    std::snprintf(cell, sizeof(cell), "%02x", c);
    if (!text.empty()) text += ' ';
    text += cell;
  }
  return text;
}

}  // namespace zomirel::test
