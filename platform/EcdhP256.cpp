/*
 * Makes a P-256 key pair through OpenSSL's EVP interface, hands out its public half as a
 * compressed point, and derives an ECDH shared secret from a peer's encoded point. Generate has to
 * succeed first: the other two methods read the key it stores and return an error while there is
 * none. Failures come back as a Result naming the step that failed, and the output vectors are
 * written only once everything before has succeeded.
 */
#include "platform/EcdhP256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace zomirel::platform {
namespace {

constexpr char kGroupName[] = "prime256v1";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// A unity batch includes this file, so GCC takes it for a header and warns
// that a member's type is local to it; the class is used by this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// The holder exists from construction on, so the methods dereference key_ unchecked; pkey inside
// it stays null until Generate succeeds.
struct EcdhP256::Key {
  PkeyPtr pkey;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

EcdhP256::EcdhP256() : key_(std::make_unique<Key>()) {}

// Defaulted here, where Key is a complete type, as unique_ptr needs in order to delete it.
EcdhP256::~EcdhP256() = default;

EcdhP256::Result EcdhP256::Generate() {
  // The old key goes first, so a failed Generate leaves no key rather than the previous one.
  key_->pkey.reset();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) return Result::kCreateKey;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) != 1) {
    return Result::kCreateKey;
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &generated) != 1 || generated == nullptr) {
    return Result::kGenerateKey;
  }
  key_->pkey.reset(generated);
  return Result::kOk;
}

// Appends to `out`, keeping what it already holds. `native_size` receives the length OpenSSL
// reports for its own encoding, not the compressed length, and is 0 when there is no key or the
// size query fails.
EcdhP256::Result EcdhP256::CompressedPublicKey(std::vector<uint8_t>* out,
                                               size_t* native_size) const {
  if (native_size != nullptr) *native_size = 0;
  if (!key_->pkey || out == nullptr) return Result::kNoPublicKey;
  size_t size = 0;
  // With a null buffer this only asks for the encoded length.
  if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr,
                                      0, &size) != 1) {
    size = 0;
  }
  if (native_size != nullptr) *native_size = size;
  if (size == 0) return Result::kEncodePublicKey;

  uint8_t native[2 * kSharedSecretLength + 1];
  size_t written = 0;
  if (size > sizeof(native) ||
      EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, native,
                                      sizeof(native), &written) != 1) {
    return Result::kEncodePublicKey;
  }
  // SEC1: an uncompressed point is 0x04 X Y; its compressed form is X behind
  // 0x02 or 0x03 by the parity of Y. Done here because the library's
  // conversion-format setting does not reach keys it generated.
  uint8_t encoded[kCompressedPointLength];
  if (written == sizeof(native) && native[0] == 0x04) {
    // The lowest bit of Y's last byte is its parity: a last byte of 0x2B gives 0x02 | 1 = 0x03,
    // and 0x10 gives 0x02.
    encoded[0] = static_cast<uint8_t>(0x02 | (native[written - 1] & 1));
    std::memcpy(encoded + 1, native + 1, kSharedSecretLength);
  } else if (written == kCompressedPointLength && (native[0] == 0x02 || native[0] == 0x03)) {
    std::memcpy(encoded, native, kCompressedPointLength);
  } else {
    return Result::kEncodePublicKey;
  }
  written = kCompressedPointLength;
  out->insert(out->end(), encoded, encoded + written);
  return Result::kOk;
}

EcdhP256::Result EcdhP256::SharedSecret(const uint8_t* peer, size_t peer_size,
                                        std::vector<uint8_t>* secret) const {
  if (!key_->pkey || secret == nullptr) return Result::kDerive;
  PkeyCtxPtr build(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!build) return Result::kPeerContext;
  if (EVP_PKEY_fromdata_init(build.get()) != 1) return Result::kPeerInit;
  // Tested after the context is set up, so a setup failure is reported ahead of an empty peer.
  if (peer == nullptr || peer_size == 0) return Result::kDecodePeer;

  // A writable copy, since the OSSL_PARAM constructor takes a non-const char pointer; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer),
                                        peer_size),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* peer_key = nullptr;
  if (EVP_PKEY_fromdata(build.get(), &peer_key, EVP_PKEY_PUBLIC_KEY, params) != 1 ||
      peer_key == nullptr) {
    return Result::kDecodePeer;
  }
  // Owned from here on, so the early returns below free the peer key.
  PkeyPtr peer_owned(peer_key);
  // Decoding already places the point on the curve; the check also refuses
  // the point at infinity and points outside the group.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer_key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Result::kDecodePeer;

  PkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer_key) != 1) {
    return Result::kDerive;
  }
  size_t length = 0;
  if (EVP_PKEY_derive(derive.get(), nullptr, &length) != 1 || length == 0) {
    return Result::kDerive;
  }
  std::vector<uint8_t> out(length);
  // `length` goes in as the buffer's capacity and comes back as the bytes written; any size but
  // the full shared secret is refused.
  if (EVP_PKEY_derive(derive.get(), out.data(), &length) != 1 || length != kSharedSecretLength) {
    return Result::kDerive;
  }
  out.resize(length);
  *secret = std::move(out);
  return Result::kOk;
}

}  // namespace zomirel::platform
