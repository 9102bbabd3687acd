// The AES-GCM cipher of one channel key and tag length.
#pragma once

#include <cstdint>
#include <memory>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Basic/ZoCAesImpl.h"

namespace zomirel {

class AESCrypto {
 public:
  // The channel always asks for mode 1 and key size 16 (AES-128 over the
  // first 16 key bytes); the tag length is the key's length value.
  AESCrypto(const ZoCopyOnWriteBuffer& key, const uint32_t& mode, const uint32_t& key_size,
            const uint32_t& tag_length);
  virtual ~AESCrypto();
  AESCrypto(const AESCrypto&) = delete;
  AESCrypto& operator=(const AESCrypto&) = delete;

  // Result codes as ZoCAesImpl's.
  uint32_t EncryptByAES(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                        uint32_t iv_length, ZoCopyOnWriteBuffer* ciphertext,
                        ZoCopyOnWriteBuffer* tag);
  uint32_t DecryptByAES(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                        uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                        ZoCopyOnWriteBuffer* plaintext);

  // Caller-owned bytes, as ZoCAesImpl's Encrypt and Decrypt.
  uint32_t Encrypt(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                   uint32_t iv_length, uint8_t* out, uint8_t* tag) {
    return impl_->Encrypt(plaintext, length, iv, iv_length, out, tag);
  }
  uint32_t Decrypt(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                   uint32_t iv_length, const uint8_t* tag, uint32_t tag_length, uint8_t* out) {
    return impl_->Decrypt(ciphertext, length, iv, iv_length, tag, tag_length, out);
  }

  // False when the setup was refused (every call then answers 15).
  bool IsUsable() const { return impl_->usable(); }

  ZoCopyOnWriteBuffer GetKey() const { return impl_->key(); }
  uint32_t GetTagLength() const { return impl_->tag_length(); }

 private:
  std::unique_ptr<ZoCAesImpl> impl_;
};

}  // namespace zomirel
