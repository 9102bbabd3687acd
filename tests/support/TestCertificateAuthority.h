// A certificate authority made at test time, so TLS tests verify certificates
// for real against a root that only the test trusts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zomirel::test {

struct PemCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  // Makes a P-256 root key and a self-signed root certificate.
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  bool ok() const { return keys_ != nullptr; }
  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate signed by this root for the given names: dotted
  // IPv4 addresses go in as IP entries, anything else as DNS names.
  std::optional<PemCertificate> Issue(const std::vector<std::string>& hosts) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace zomirel::test
