// Protobuf wire bytes as protoc reads them: an implementation independent of
// ours, so encoders are checked against someone else's decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::test {

// The text of `protoc --decode_raw` for the bytes, or "protoc failed: "
// followed by its complaint when it refuses them.
std::string ProtocDecodeRaw(const void* bytes, size_t size);
inline std::string ProtocDecodeRaw(const std::vector<uint8_t>& bytes) {
  return ProtocDecodeRaw(bytes.data(), bytes.size());
}

}  // namespace zomirel::test
