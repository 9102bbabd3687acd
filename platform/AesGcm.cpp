/*
 * Wraps one OpenSSL cipher context per object and reports each library step as a bool. A message
 * goes through SelectCipher, SetIvLength, the key and IV, Update and Final; the tag is read after
 * Final when encrypting and set before it when decrypting. State carries the context, the
 * direction fixed at creation, and a flag that makes the later steps return false until a cipher
 * is selected.
 */
#include "platform/AesGcm.h"

#include <openssl/evp.h>

#include <climits>

namespace zomirel::platform {

namespace {

// Fetched once: looking a cipher up by name costs more than sealing a
// datagram. Kept for the life of the process.
const EVP_CIPHER* GcmCipher(size_t key_bytes) {
  // The first call fetches all three whatever key_bytes is, and each static is initialised once
  // even with several threads calling. A failed fetch stays null, so SelectCipher then returns
  // false for that size.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (key_bytes) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

}  // namespace

struct AesGcmContext::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool encrypt = true;
  bool selected = false;
  // Freeing a null context is allowed, so this also serves the early return in Create.
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

std::unique_ptr<AesGcmContext> AesGcmContext::Create(Direction direction) {
  auto state = std::make_unique<State>();
  state->ctx = EVP_CIPHER_CTX_new();
  if (state->ctx == nullptr) return nullptr;
  state->encrypt = direction == Direction::kEncrypt;
  return std::unique_ptr<AesGcmContext>(new AesGcmContext(std::move(state)));
}

AesGcmContext::AesGcmContext(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
AesGcmContext::~AesGcmContext() = default;

bool AesGcmContext::SelectCipher(size_t key_bytes) {
  const EVP_CIPHER* cipher = GcmCipher(key_bytes);
  if (cipher == nullptr) return false;
  const int ok = state_->encrypt
                     ? EVP_EncryptInit_ex(state_->ctx, cipher, nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(state_->ctx, cipher, nullptr, nullptr, nullptr);
  // A failed selection also clears an earlier success, which blocks the later steps.
  state_->selected = ok == 1;
  return state_->selected;
}

bool AesGcmContext::SetIvLength(size_t iv_bytes) {
  // The library takes the length as an int, so a larger size is refused before the cast.
  if (!state_->selected || iv_bytes == 0 || iv_bytes > INT_MAX) return false;
  return EVP_CIPHER_CTX_ctrl(state_->ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_bytes),
                             nullptr) == 1;
}

bool AesGcmContext::SetKeyAndIv(const uint8_t* key, const uint8_t* iv) {
  if (!state_->selected || key == nullptr || iv == nullptr) return false;
  // A null cipher argument keeps the one SelectCipher set.
  const int ok = state_->encrypt ? EVP_EncryptInit_ex(state_->ctx, nullptr, nullptr, key, iv)
                                 : EVP_DecryptInit_ex(state_->ctx, nullptr, nullptr, key, iv);
  return ok == 1;
}

bool AesGcmContext::SetKey(const uint8_t* key) {
  if (!state_->selected || key == nullptr) return false;
  return EVP_CipherInit_ex(state_->ctx, nullptr, nullptr, key, nullptr, state_->encrypt ? 1 : 0) ==
         1;
}

bool AesGcmContext::SetIv(const uint8_t* iv) {
  if (!state_->selected || iv == nullptr) return false;
  // The null key keeps the schedule from SetKey, so the next message needs only its IV.
  return EVP_CipherInit_ex(state_->ctx, nullptr, nullptr, nullptr, iv, state_->encrypt ? 1 : 0) ==
         1;
}

bool AesGcmContext::Update(const uint8_t* in, size_t size, uint8_t* out, size_t* written) {
  if (!state_->selected || size > INT_MAX || written == nullptr) return false;
  int length = 0;
  const int ok = state_->encrypt
                     ? EVP_EncryptUpdate(state_->ctx, out, &length, in, static_cast<int>(size))
                     : EVP_DecryptUpdate(state_->ctx, out, &length, in, static_cast<int>(size));
  if (ok != 1 || length < 0) return false;
  *written = static_cast<size_t>(length);
  return true;
}

bool AesGcmContext::Final(uint8_t* out, size_t* written) {
  if (!state_->selected || written == nullptr) return false;
  int length = 0;
  // GCM has no padding, so a successful Final adds no bytes. Decryption compares the tag here, so
  // plaintext from Update must not be used until this returns true.
  const int ok = state_->encrypt ? EVP_EncryptFinal_ex(state_->ctx, out, &length)
                                 : EVP_DecryptFinal_ex(state_->ctx, out, &length);
  if (ok != 1 || length < 0) return false;
  *written = static_cast<size_t>(length);
  return true;
}

bool AesGcmContext::GetTag(uint8_t* tag, size_t size) {
  // A GCM tag has at most 16 bytes; a smaller size takes its leading bytes.
  if (!state_->selected || !state_->encrypt || tag == nullptr || size == 0 || size > 16) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(state_->ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(size), tag) == 1;
}

bool AesGcmContext::SetTag(const uint8_t* tag, size_t size) {
  if (!state_->selected || state_->encrypt || tag == nullptr || size == 0 || size > 16) {
    return false;
  }
  // The library takes the tag through a non-const pointer but only reads it.
  return EVP_CIPHER_CTX_ctrl(state_->ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(size),
                             const_cast<uint8_t*>(tag)) == 1;
}

}  // namespace zomirel::platform
