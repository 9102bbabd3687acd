// Key agreement for the UDP channel: a fresh P-256 key pair per agreement,
// ECDH with the service's public key, and MD5 of the shared X coordinate as
// the 16-byte channel key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

class ECDHKey {
 public:
  // Result codes of GetECDHShareKey.
  enum : int32_t {
    kOk = 0,
    kCreateKeyFailed = -1,
    kGenerateKeyFailed = -2,
    kPublicKeyFailed = -3,
    kEncodePublicKeyFailed = -4,
    kPeerGroupFailed = -5,
    kPeerPointFailed = -6,
    kDecodeServerKeyFailed = -7,
    kComputeKeyFailed = -8,
  };

  static constexpr size_t kChannelKeyLength = 16;
  // The tag length that goes with an agreed key.
  static constexpr uint32_t kAgreedKeyTagLength = 8;
  // Where the deployment's server public key (66 hex characters, a compressed
  // P-256 point) is read from in the service configuration.
  static constexpr char kServerPublicKeyConfigPath[] = "signaling.server_public_key";

  // Two characters at a time, each pair read as up to two hex digits (a pair
  // that does not start with a digit gives 0); never reads past `length` nor
  // writes past `capacity`. Does nothing when a pointer is missing.
  static void HexStringToBytes(const char* text, size_t length, uint8_t* out, size_t capacity,
                               size_t* count);

  // Replaces the configured server public key for this process (an empty
  // text goes back to the configuration).
  static void SetServerPublicKey(const std::string& hex);
  static std::string ServerPublicKey();
};

// 0 with exactly 16 bytes in `key` and the own 33-byte compressed public key
// appended to `public_key`; a negative ECDHKey code (logged) otherwise, with
// `key` left empty. A failure after the public key was made leaves it
// appended.
int32_t GetECDHShareKey(ZoCopyOnWriteBuffer* key, ZoCopyOnWriteBuffer* public_key);

}  // namespace zomirel
