#include "platform/Md5.h"

#include <openssl/evp.h>

namespace zomirel::platform {

bool Md5(const void* data, size_t size, Md5Digest* out) {
  if (out == nullptr || (data == nullptr && size != 0)) {
    return false;
  }
  out->fill(0);
  // EVP_Digest rejects a null pointer even for zero bytes.
  static const uint8_t kNothing = 0;
  const void* input = size == 0 ? &kNothing : data;
  unsigned int length = 0;
  if (EVP_Digest(input, size, out->data(), &length, EVP_md5(), nullptr) != 1 ||
      length != kMd5DigestLength) {
    out->fill(0);
    return false;
  }
  return true;
}

}  // namespace zomirel::platform
