// AES-GCM over the crypto library, one step per call so that callers can tell
// which step failed. One context does one direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zomirel::platform {

class AesGcmContext {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  // Null when the library cannot make a context.
  static std::unique_ptr<AesGcmContext> Create(Direction direction);
  ~AesGcmContext();
  AesGcmContext(const AesGcmContext&) = delete;
  AesGcmContext& operator=(const AesGcmContext&) = delete;

  // AES-128, -192 or -256 in GCM by a key of 16, 24 or 32 bytes; false for
  // any other size or when the library refuses.
  bool SelectCipher(size_t key_bytes);
  // Needs a selected cipher; the key must hold the cipher's key size.
  bool SetIvLength(size_t iv_bytes);
  bool SetKeyAndIv(const uint8_t* key, const uint8_t* iv);
  // The same in two steps: the key once (its schedule is kept), then only a
  // new IV for each message.
  bool SetKey(const uint8_t* key);
  bool SetIv(const uint8_t* iv);
  // No additional authenticated data is ever fed: callers leave heads out of
  // the authentication on purpose.
  bool Update(const uint8_t* in, size_t size, uint8_t* out, size_t* written);
  // On decryption, false when the tag does not match.
  bool Final(uint8_t* out, size_t* written);
  // Encryption, after Final.
  bool GetTag(uint8_t* tag, size_t size);
  // Decryption, before Final.
  bool SetTag(const uint8_t* tag, size_t size);

 private:
  struct State;
  explicit AesGcmContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zomirel::platform
