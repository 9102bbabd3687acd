/*
 * Wraps OpenSSL's one-shot digest call in a fixed-size array type and formats the result as
 * hexadecimal.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace zomirel::platform {

bool Sha256(const void* data, size_t size, Sha256Digest* out) {
  // A null `data` is accepted only with size 0. Bad arguments return here, before `out` is
  // touched.
  if (out == nullptr || (data == nullptr && size != 0)) return false;
  out->fill(0);
  // EVP_Digest rejects a null pointer even for zero bytes.
  static const uint8_t kNoBytes = 0;
  const void* input = size == 0 ? &kNoBytes : data;
  unsigned int length = 0;
  if (EVP_Digest(input, size, out->data(), &length, EVP_sha256(), nullptr) != 1 || length != kSha256DigestLength) {
    out->fill(0);
    return false;
  }
  return true;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High half first: 0xba gives "b", then "a".
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace zomirel::platform
