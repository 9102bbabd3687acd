/*
 * Encrypts and decrypts messages with AES-GCM under one key, using a separate platform context for
 * each direction. The constructor only checks and stores the parameters; Context() sets up a
 * direction when a message first needs it, and Prepare() then loads the IV and, if necessary, the
 * key. Encrypt and Decrypt work on the caller's memory, while EncryptByAES and DecryptByAES wrap
 * them with temporary vectors and fill the result buffers only on success.
 */
#include "qumo/src/Basic/ZoCAesImpl.h"

#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/AesGcm.h"

namespace zomirel {
namespace {

constexpr uint32_t kMaxKeySize = 32;
// Largest tag GCM gives.
constexpr uint32_t kZoCAesImplMaxTagLength = 16;

}  // namespace

// An early return leaves usable_ false, and Context() then gives out no context. The order of the
// checks decides which message is logged: size 16 with a 10-byte key stops at the key length,
// while size 20 passes the range check and stops at the cipher check.
ZoCAesImpl::ZoCAesImpl(const ZoCopyOnWriteBuffer& key, uint32_t mode, uint32_t key_size,
                       uint32_t tag_length) {
  if (mode != kModeGcm) {
    ZOC_LOGE("input optMode err:%d", mode);
    return;
  }
  if (key_size < 1 || key_size > kMaxKeySize) {
    ZOC_LOGE("input bitLength err:%d", key_size);
    return;
  }
  if ((key_size == 16 || key_size == 24 || key_size == 32) && key.size() < key_size) {
    ZOC_LOGE("input key length err:%d %d", key_size, static_cast<int>(key.size()));
    return;
  }
  if (key_size != 16 && key_size != 24 && key_size != 32) {
    // No cipher has that key size, so no context could be set up for it.
    ZOC_LOGE("EVP_EncryptInit_ex ctx_Enc err");
    return;
  }
  key_ = key;
  tag_length_ = tag_length;
  key_size_ = key_size;
  usable_ = true;
}

ZoCAesImpl::~ZoCAesImpl() = default;

platform::AesGcmContext* ZoCAesImpl::Context(bool encrypt) {
  // References to the slot and the failure flag of one direction let the same code serve both, and
  // a failure in one direction does not block the other.
  std::unique_ptr<platform::AesGcmContext>& slot = encrypt ? encrypt_ : decrypt_;
  if (slot) return slot.get();
  bool& failed = encrypt ? encrypt_failed_ : decrypt_failed_;
  if (!usable_ || failed) return nullptr;
  // Held in a local until the cipher is selected, so a filled slot always means a context ready
  // for Prepare(). A failure is remembered, and later messages do not repeat the setup.
  auto context = platform::AesGcmContext::Create(encrypt
                                                     ? platform::AesGcmContext::Direction::kEncrypt
                                                     : platform::AesGcmContext::Direction::kDecrypt);
  if (!context) {
    failed = true;
    return nullptr;
  }
  // The key goes in with the first IV length, and its schedule is kept for
  // every later message.
  if (!context->SelectCipher(key_size_)) {
    ZOC_LOGE(encrypt ? "EVP_EncryptInit_ex ctx_Enc err" : "EVP_EncryptInit_ex ctx_Dec err");
    failed = true;
    return nullptr;
  }
  slot = std::move(context);
  return slot.get();
}

// Zero in iv_length_in_use means that no key is loaded, and callers refuse a zero IV length, so it
// never matches a real one. With a first 12-byte IV, length and key are set and 12 is stored; the
// next 12-byte IV goes straight to SetIv. The reset to 0 comes before the two calls, so if either
// fails the next message does both again.
uint32_t ZoCAesImpl::Prepare(platform::AesGcmContext* context, uint32_t* iv_length_in_use,
                             uint32_t iv_length, const uint8_t* iv) {
  if (*iv_length_in_use != iv_length) {
    // A new IV length takes the key again after it.
    *iv_length_in_use = 0;
    if (!context->SetIvLength(iv_length)) return kAesSetIvLengthFailed;
    if (!context->SetKey(key_.cdata())) return kAesInitFailed;
    *iv_length_in_use = iv_length;
  }
  return context->SetIv(iv) ? kAesOk : kAesInitFailed;
}

uint32_t ZoCAesImpl::Encrypt(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                             uint32_t iv_length, uint8_t* out, uint8_t* tag) {
  if (plaintext == nullptr || length == 0 || iv == nullptr || iv_length == 0 || out == nullptr ||
      tag == nullptr) {
    return kAesBadArgument;
  }
  platform::AesGcmContext* context = Context(true);
  if (context == nullptr) {
    ZOC_LOGE("ctx_ == nullptr, check optMode & bitLength & key");
    return kAesNoContextOrAuthFailed;
  }
  const uint32_t prepared = Prepare(context, &encrypt_iv_length_, iv_length, iv);
  if (prepared != kAesOk) return prepared;

  size_t written = 0;
  if (!context->Update(plaintext, length, out, &written)) return kAesUpdateFailed;
  // GCM holds nothing back, so the final step writes no bytes.
  uint8_t rest[kZoCAesImplMaxTagLength];
  size_t final_written = 0;
  if (!context->Final(rest, &final_written)) return kAesEncryptFinalFailed;
  written += final_written;
  // The tag exists only once the final step is done, so this call cannot move above Final().
  if (!context->GetTag(tag, tag_length_)) return kAesGetTagFailed;
  if (written != length) return kAesLengthMismatch;
  return kAesOk;
}

uint32_t ZoCAesImpl::Decrypt(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                             uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                             uint8_t* out) {
  // The tag must have exactly the configured length; a shorter one is refused as a bad argument
  // instead of being compared over fewer bytes.
  if (ciphertext == nullptr || length == 0 || iv == nullptr || iv_length == 0 || tag == nullptr ||
      tag_length == 0 || tag_length != tag_length_ || out == nullptr) {
    return kAesBadArgument;
  }
  platform::AesGcmContext* context = Context(false);
  if (context == nullptr) {
    ZOC_LOGE("ctx_ == nullptr, check optMode & bitLength & key");
    return kAesNoContextOrAuthFailed;
  }
  const uint32_t prepared = Prepare(context, &decrypt_iv_length_, iv_length, iv);
  if (prepared != kAesOk) return prepared;

  size_t written = 0;
  // Writes plaintext to out before the tag has been checked, so the bytes there count only when
  // this method returns kAesOk.
  if (!context->Update(ciphertext, length, out, &written)) return kAesUpdateFailed;
  // The expected tag has to be in the context before Final(), which makes the comparison.
  if (!context->SetTag(tag, tag_length)) return kAesSetTagFailed;
  uint8_t rest[kZoCAesImplMaxTagLength];
  size_t final_written = 0;
  if (!context->Final(rest, &final_written)) return kAesNoContextOrAuthFailed;
  written += final_written;
  if (written != length) return kAesLengthMismatch;
  return kAesOk;
}

uint32_t ZoCAesImpl::EncryptByAES(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                                  uint32_t iv_length, ZoCopyOnWriteBuffer* ciphertext,
                                  ZoCopyOnWriteBuffer* tag) {
  if (ciphertext == nullptr || tag == nullptr) return kAesBadArgument;
  std::vector<uint8_t> out(length, 0);
  // At least 16 bytes, so the pointer is valid and there is room for a full GCM tag even when a
  // shorter one is configured; only tag_length_ bytes are handed on.
  std::vector<uint8_t> tag_bytes(std::max(tag_length_, kZoCAesImplMaxTagLength), 0);
  const uint32_t result = Encrypt(plaintext, length, iv, iv_length, out.data(), tag_bytes.data());
  // Both result buffers keep their earlier contents when encryption fails.
  if (result != kAesOk) return result;
  ciphertext->SetData(out.data(), out.size());
  tag->SetData(tag_bytes.data(), tag_length_);
  return kAesOk;
}

uint32_t ZoCAesImpl::DecryptByAES(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                                  uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                                  ZoCopyOnWriteBuffer* plaintext) {
  if (plaintext == nullptr) return kAesBadArgument;
  // Unverified plaintext stays in this local vector and reaches the caller's buffer only after the
  // tag has matched.
  std::vector<uint8_t> out(length, 0);
  const uint32_t result =
      Decrypt(ciphertext, length, iv, iv_length, tag, tag_length, out.data());
  if (result != kAesOk) return result;
  plaintext->SetData(out.data(), out.size());
  return kAesOk;
}

}  // namespace zomirel
