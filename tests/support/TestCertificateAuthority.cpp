/*
 * Makes a self-signed root and signs server certificates with it, all in memory through OpenSSL.
 * Both follow one path: NewCertificate fills in the common fields, the issuer name and extensions
 * are added, and signing comes last because the signature covers everything set before it. The
 * constructor stores keys_ only after every step has worked, so a failure on the way leaves the
 * object not ok and Issue returning nothing.
 */
#include "tests/support/TestCertificateAuthority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace zomirel::test {

// The key and certificate holders name the class's own members, so they live
// outside the file's anonymous namespace.
namespace ca_handles {

// OpenSSL counts references to keys, and a certificate takes its own on the key set in it, so the
// key and certificate holders may be released in either order.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

}  // namespace ca_handles

namespace {

using ca_handles::Bio;
using ca_handles::Cert;
using ca_handles::Pkey;

// 604800 seconds, counted from now rather than from the start of validity a minute earlier.
constexpr long kValidSeconds = 7L * 24 * 3600;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the caller frees the
  // BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertificatePem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Failure gives an empty string, which the callers test for.
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and needs no passphrase to load.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" for the subject key identifier is
  // taken from the subject's public key, so the key must be set before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added; -1 appends
  // it.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate with the common name, valid from a minute ago for a week,
// holding `key`'s public half; not signed yet.
Cert NewCertificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Still owned by the certificate and edited in place, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The chain
  // stops at the first failing call.
  const bool ok =
      X509_set_version(cert.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_pubkey(cert.get(), key) == 1;
  return ok ? std::move(cert) : nullptr;
}

bool IsIpv4(const std::string& host) {
  in_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

struct TestCertificateAuthority::Keys {
  ca_handles::Pkey key;
  ca_handles::Cert cert;
};

TestCertificateAuthority::TestCertificateAuthority() {
  auto keys = std::make_unique<Keys>();
  keys->key.reset(EVP_EC_gen("P-256"));
  if (!keys->key) return;
  keys->cert = NewCertificate(keys->key.get(), "Qumo Test Root", 1);
  if (!keys->cert) return;
  X509* cert = keys->cert.get();
  // Its own subject becomes the issuer, which makes this a root. X509_sign returns the signature's
  // size, so 0 means failure.
  if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1 ||
      !AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, keys->key.get(), EVP_sha256()) == 0) {
    return;
  }
  certificate_pem_ = CertificatePem(cert);
  if (certificate_pem_.empty()) return;
  keys_ = std::move(keys);
}

// Defaulted here, where Keys is complete, as unique_ptr needs the full type to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

std::optional<PemCertificate> TestCertificateAuthority::Issue(
    const std::vector<std::string>& hosts) const {
  if (!keys_ || hosts.empty()) return std::nullopt;
  // Shared by all authorities in the process and raised atomically, so concurrent calls get
  // different numbers; the first issued is 101.
  static std::atomic<long> serial{100};
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::nullopt;
  Cert cert = NewCertificate(key.get(), hosts.front(), ++serial);
  if (!cert) return std::nullopt;
  std::string names;
  for (const std::string& host : hosts) {
    if (!names.empty()) names += ",";
    names += (IsIpv4(host) ? "IP:" : "DNS:") + host;
  }
  X509* issuer = keys_->cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      !AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), issuer, NID_subject_alt_name, names) ||
      X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }
  PemCertificate out{CertificatePem(cert.get()), KeyPem(key.get())};
  if (out.certificate_pem.empty() || out.key_pem.empty()) return std::nullopt;
  return out;
}

}  // namespace zomirel::test
