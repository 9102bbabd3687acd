// P-256 key pairs and ECDH over the crypto library. The shared secret is the
// raw X coordinate of the shared point: no key-derivation function is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zomirel::platform {

class EcdhP256 {
 public:
  // Which step failed, so that callers can report each with its own code.
  enum class Result {
    kOk,
    kCreateKey,        // no key-generation context
    kGenerateKey,      // key generation refused
    kNoPublicKey,      // no key pair to take the public point from
    kEncodePublicKey,  // the point could not be encoded
    kPeerContext,      // no context to build the peer key in
    kPeerInit,         // the peer key build could not start
    kDecodePeer,       // the peer bytes are not a point of the curve
    kDerive,           // the shared secret could not be computed
  };

  static constexpr size_t kCompressedPointLength = 33;
  static constexpr size_t kSharedSecretLength = 32;

  EcdhP256();
  ~EcdhP256();
  EcdhP256(const EcdhP256&) = delete;
  EcdhP256& operator=(const EcdhP256&) = delete;

  // A fresh key pair, replacing any earlier one.
  Result Generate();
  // The public point, compressed (0x02 or 0x03 and X). `native_size` gets the
  // size of the key's own encoding (0 when it has none).
  Result CompressedPublicKey(std::vector<uint8_t>* out, size_t* native_size = nullptr) const;
  // X of (own private key) x (peer point); the peer point in any SEC1 form.
  Result SharedSecret(const uint8_t* peer, size_t peer_size, std::vector<uint8_t>* secret) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace zomirel::platform
