// AES-GCM of one key: an encryption and a decryption context, the key and the
// tag length. Each context is made and keyed when its direction is first used,
// so a message costs only a new IV. Heads are never authenticated (no
// additional data). Not for use by two threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

namespace platform {
class AesGcmContext;
}

// Result codes of EncryptByAES / DecryptByAES.
enum : uint32_t {
  kAesOk = 0,
  kAesBadArgument = 1,
  kAesSetIvLengthFailed = 8,
  kAesInitFailed = 9,
  kAesUpdateFailed = 10,
  kAesLengthMismatch = 11,
  kAesEncryptFinalFailed = 12,
  kAesGetTagFailed = 13,
  kAesSetTagFailed = 14,
  // No context, or on decryption a tag that does not match.
  kAesNoContextOrAuthFailed = 15,
};

class ZoCAesImpl {
 public:
  // The only mode there is.
  static constexpr uint32_t kModeGcm = 1;

  // Unusable (every call then answers 15) when the mode is not 1,
  // the key size is outside 1..32, the key holds fewer bytes than a 16, 24
  // or 32-byte size asks for, or the size selects no cipher.
  ZoCAesImpl(const ZoCopyOnWriteBuffer& key, uint32_t mode, uint32_t key_size, uint32_t tag_length);
  virtual ~ZoCAesImpl();
  ZoCAesImpl(const ZoCAesImpl&) = delete;
  ZoCAesImpl& operator=(const ZoCAesImpl&) = delete;

  uint32_t EncryptByAES(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                        uint32_t iv_length, ZoCopyOnWriteBuffer* ciphertext,
                        ZoCopyOnWriteBuffer* tag);
  uint32_t DecryptByAES(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                        uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                        ZoCopyOnWriteBuffer* plaintext);

  // The same with caller-owned bytes: `out` takes `length` bytes and may be
  // the input itself; `tag` takes the configured tag length. On a failed
  // decryption `out` holds nothing to trust.
  uint32_t Encrypt(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                   uint32_t iv_length, uint8_t* out, uint8_t* tag);
  uint32_t Decrypt(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                   uint32_t iv_length, const uint8_t* tag, uint32_t tag_length, uint8_t* out);

  const ZoCopyOnWriteBuffer& key() const { return key_; }
  bool usable() const { return usable_; }
  uint32_t tag_length() const { return tag_length_; }

 private:
  // Makes and keys the context on first use; null (logged) when it cannot.
  platform::AesGcmContext* Context(bool encrypt);
  // Sets the IV, and the IV length only when it changes; a result code.
  uint32_t Prepare(platform::AesGcmContext* context, uint32_t* iv_length_in_use,
                   uint32_t iv_length, const uint8_t* iv);

  std::unique_ptr<platform::AesGcmContext> encrypt_;
  std::unique_ptr<platform::AesGcmContext> decrypt_;
  ZoCopyOnWriteBuffer key_;
  uint32_t tag_length_ = 0;
  uint32_t key_size_ = 0;
  bool usable_ = false;
  bool encrypt_failed_ = false;
  bool decrypt_failed_ = false;
  uint32_t encrypt_iv_length_ = 0;
  uint32_t decrypt_iv_length_ = 0;
};

}  // namespace zomirel
