/*
 * Forwards AES-GCM calls to the ZoCAesImpl that the constructor builds and this object alone owns,
 * so argument checks and result codes are that class's.
 */
#include "qumo/src/Basic/AESCrypto.h"

namespace zomirel {

// Refused arguments still give an object; the refusal shows in IsUsable() and in the results of
// later calls.
AESCrypto::AESCrypto(const ZoCopyOnWriteBuffer& key, const uint32_t& mode, const uint32_t& key_size,
                     const uint32_t& tag_length)
    : impl_(std::make_unique<ZoCAesImpl>(key, mode, key_size, tag_length)) {}

AESCrypto::~AESCrypto() = default;

uint32_t AESCrypto::EncryptByAES(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                                 uint32_t iv_length, ZoCopyOnWriteBuffer* ciphertext,
                                 ZoCopyOnWriteBuffer* tag) {
  return impl_->EncryptByAES(plaintext, length, iv, iv_length, ciphertext, tag);
}

uint32_t AESCrypto::DecryptByAES(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                                 uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                                 ZoCopyOnWriteBuffer* plaintext) {
  return impl_->DecryptByAES(ciphertext, length, iv, iv_length, tag, tag_length, plaintext);
}

}  // namespace zomirel
