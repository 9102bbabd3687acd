// SHA-256 digests, for checking downloaded packages against a pinned value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zomirel::platform {

constexpr size_t kSha256DigestLength = 32;
using Sha256Digest = std::array<uint8_t, kSha256DigestLength>;

// Digest of `size` bytes at `data`; false when the crypto library refuses,
// leaving `out` zeroed.
bool Sha256(const void* data, size_t size, Sha256Digest* out);
// Lower-case hexadecimal text of a digest.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace zomirel::platform
