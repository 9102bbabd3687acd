// The service's half of the key agreement: a P-256 key pair whose compressed
// public key is the text clients are configured with, and the session key it
// shares with each client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zomirel::platform {
class EcdhP256;
}

namespace zomirel::test {

class ServiceKeyAgreement {
 public:
  // An agreed key goes with an 8-byte tag.
  static constexpr uint32_t kAgreedTagLength = 8;

  ServiceKeyAgreement();
  ~ServiceKeyAgreement();

  // A fresh key pair; false when the crypto library refused.
  bool Generate();
  // 66 lower-case hex characters; empty before Generate.
  const std::string& PublicKeyHex() const { return public_hex_; }
  // MD5 of the X coordinate shared with the client's public point (16 raw
  // bytes); empty when the point is not one of the curve.
  std::string SessionKey(const std::string& client_point) const;

 private:
  std::unique_ptr<platform::EcdhP256> ecdh_;
  std::string public_hex_;
};

}  // namespace zomirel::test
