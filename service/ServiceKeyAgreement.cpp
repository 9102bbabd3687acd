/*
 * Makes the service's key pair, keeps its public half as hex text and turns a client's point into
 * a session key; Generate comes first, because SessionKey works with the pair held in ecdh_.
 */
#include "service/ServiceKeyAgreement.h"

#include <vector>

#include "platform/EcdhP256.h"
#include "platform/Md5.h"

namespace zomirel::test {

ServiceKeyAgreement::ServiceKeyAgreement() : ecdh_(std::make_unique<platform::EcdhP256>()) {}

// Defined here, where EcdhP256 is complete, as unique_ptr needs to delete it.
ServiceKeyAgreement::~ServiceKeyAgreement() = default;

bool ServiceKeyAgreement::Generate() {
  // Cleared first, so a failed Generate leaves no text of an earlier pair.
  public_hex_.clear();
  std::vector<uint8_t> point;
  if (ecdh_->Generate() != platform::EcdhP256::Result::kOk ||
      ecdh_->CompressedPublicKey(&point) != platform::EcdhP256::Result::kOk) {
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t byte : point) {
    // High half first: 0x3A becomes "3a".
    public_hex_ += kDigits[byte >> 4];
    public_hex_ += kDigits[byte & 15];
  }
  return true;
}

std::string ServiceKeyAgreement::SessionKey(const std::string& client_point) const {
  std::vector<uint8_t> secret;
  if (ecdh_->SharedSecret(reinterpret_cast<const uint8_t*>(client_point.data()),
                          client_point.size(), &secret) != platform::EcdhP256::Result::kOk) {
    return std::string();
  }
  platform::Md5Digest digest;
  if (!platform::Md5(secret.data(), secret.size(), &digest)) return std::string();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace zomirel::test
