// The service's own protobuf reading and writing, for the mirror codecs of
// the information servers and the status report: messages are built in
// strings and read by splitting them into their fields first, apart from
// the client's in-place cursor codecs, so that each side checks the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zomirel::test::mirror {

class Writer {
 public:
  Writer& U(uint32_t field, uint64_t value) {
    Varint((uint64_t{field} << 3) | 0);
    Varint(value);
    return *this;
  }
  // As a protobuf int32 goes out: sign-extended, ten bytes when negative.
  Writer& I(uint32_t field, int32_t value) {
    return U(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  Writer& S(uint32_t field, std::string_view bytes) {
    Varint((uint64_t{field} << 3) | 2);
    Varint(bytes.size());
    bytes_.append(bytes);
    return *this;
  }
  Writer& SIfAny(uint32_t field, std::string_view bytes) {
    return bytes.empty() ? *this : S(field, bytes);
  }
  std::string Take() { return std::move(bytes_); }

 private:
  void Varint(uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
  }
  std::string bytes_;
};

struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  // Wire type 0.
  uint64_t varint = 0;
  // Wire types 1, 2 and 5: the bytes of the value.
  std::string_view bytes;
};

// Splits a message into its fields in wire order. False on a malformed tag,
// varint or length, and on wire types other than 0, 1, 2 and 5.
inline bool Split(std::string_view message, std::vector<Field>* fields) {
  size_t at = 0;
  auto varint = [&](uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at >= message.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(message[at++]);
      result |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  };
  while (at < message.size()) {
    uint64_t tag = 0;
    if (!varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
    Field field;
    field.number = static_cast<uint32_t>(tag >> 3);
    field.wire_type = static_cast<uint32_t>(tag & 7);
    uint64_t length = 0;
    switch (field.wire_type) {
      case 0:
        if (!varint(&field.varint)) return false;
        break;
      case 1:
      case 5:
        length = field.wire_type == 1 ? 8 : 4;
        if (length > message.size() - at) return false;
        field.bytes = message.substr(at, length);
        at += length;
        break;
      case 2:
        if (!varint(&length) || length > message.size() - at) return false;
        field.bytes = message.substr(at, length);
        at += length;
        break;
      default:
        return false;
    }
    fields->push_back(field);
  }
  return true;
}

}  // namespace zomirel::test::mirror
