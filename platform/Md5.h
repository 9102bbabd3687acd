// MD5 digests, for ids and names the service derives from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zomirel::platform {

constexpr size_t kMd5DigestLength = 16;
using Md5Digest = std::array<uint8_t, kMd5DigestLength>;

// Digest of `size` bytes at `data`; false when the crypto library refuses
// (for instance a FIPS-only provider without MD5), leaving `out` zeroed.
bool Md5(const void* data, size_t size, Md5Digest* out);

}  // namespace zomirel::platform
