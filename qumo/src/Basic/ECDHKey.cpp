/*
 * Makes a 16-byte channel key by P-256 key agreement with the server's public key. GetECDHShareKey
 * generates a key pair, hands out its public half, decodes the server's key from hex, computes the
 * shared secret and hashes it with MD5. The server key is a process-wide override if one is set,
 * otherwise the value in the service configuration. The override is the only state shared between
 * calls and is guarded by a mutex; the key pair lives only as long as one call.
 */
#include "qumo/src/Basic/ECDHKey.h"

#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/EcdhP256.h"
#include "platform/Md5.h"
#include "platform/ServiceConfig.h"

namespace zomirel {
namespace {

// A local static is built on first use, and safely so under threads, so the mutex is ready even
// for calls made during static initialisation.
std::mutex& ServerKeyMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a bare reference: hold ServerKeyMutex() for as long as it is used.
std::string& ServerKeyOverride() {
  static std::string key;
  return key;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Bad characters are not reported. "4g7" gives the two bytes 04 and 07: the g ends its pair early,
// and the lone 7 is a pair of its own.
void ECDHKey::HexStringToBytes(const char* text, size_t length, uint8_t* out, size_t capacity,
                               size_t* count) {
  if (text == nullptr || out == nullptr || count == nullptr) return;
  size_t written = 0;
  // Stepping by two even after a bad digit keeps the later pairs aligned.
  for (size_t i = 0; i < length && written < capacity; i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2 && j < length; ++j) {
      const int digit = HexDigit(text[j]);
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out[written++] = static_cast<uint8_t>(value);
  }
  *count = written;
}

void ECDHKey::SetServerPublicKey(const std::string& hex) {
  std::lock_guard<std::mutex> lock(ServerKeyMutex());
  ServerKeyOverride() = hex;
}

std::string ECDHKey::ServerPublicKey() {
  {
    std::lock_guard<std::mutex> lock(ServerKeyMutex());
    // The returned copy is made while the lock is still held, so a concurrent SetServerPublicKey
    // cannot change it halfway.
    if (!ServerKeyOverride().empty()) return ServerKeyOverride();
  }
  // Read after the lock is released, so the configuration lookup does not hold up other users of
  // the override.
  return platform::ServiceConfig::Current()->GetString(kServerPublicKeyConfigPath);
}

int32_t GetECDHShareKey(ZoCopyOnWriteBuffer* key, ZoCopyOnWriteBuffer* public_key) {
  using Result = platform::EcdhP256::Result;
  if (key == nullptr || public_key == nullptr) return ECDHKey::kCreateKeyFailed;
  // Cleared before anything can fail; the next write to key is the final SetData, so each error
  // return in between leaves it empty.
  key->Clear();

  platform::EcdhP256 ecdh;
  switch (ecdh.Generate()) {
    case Result::kOk:
      break;
    case Result::kCreateKey:
      ZOC_LOGE("ECDH:EC_KEY_new_by_curve_name failed.");
      return ECDHKey::kCreateKeyFailed;
    default:
      ZOC_LOGE("ECDH:EC_KEY_generate_key failed.");
      return ECDHKey::kGenerateKeyFailed;
  }

  std::vector<uint8_t> own_public;
  size_t native_size = 0;
  switch (ecdh.CompressedPublicKey(&own_public, &native_size)) {
    case Result::kOk:
      break;
    case Result::kNoPublicKey:
      ZOC_LOGE("ECDH:EC_KEY_get0_public_key failed.");
      return ECDHKey::kPublicKeyFailed;
    default:
      ZOC_LOGE("ECDH:EC_POINT_point2oct failed, pubkeyLenCli:%d.", static_cast<int>(native_size));
      return ECDHKey::kEncodePublicKeyFailed;
  }
  // Appends, so bytes the caller already has in the buffer stay in front of the key.
  public_key->AppendData(own_public.data(), own_public.size());

  const std::string server_hex = ECDHKey::ServerPublicKey();
  // Every byte the text gives is decoded, so a text longer than one point is
  // refused rather than cut to a valid prefix.
  std::vector<uint8_t> server_point((server_hex.size() + 1) / 2);
  // The 0 matters for an empty server key: the vector's data() may then be null, and
  // HexStringToBytes returns without setting the count. A 66-character key gives 33.
  size_t server_size = 0;
  ECDHKey::HexStringToBytes(server_hex.data(), server_hex.size(), server_point.data(),
                            server_point.size(), &server_size);

  std::vector<uint8_t> secret;
  switch (ecdh.SharedSecret(server_point.data(), server_size, &secret)) {
    case Result::kOk:
      break;
    case Result::kPeerContext:
      ZOC_LOGE("ECDH:EC_KEY_get0_group failed, return NULL.");
      return ECDHKey::kPeerGroupFailed;
    case Result::kPeerInit:
      ZOC_LOGE("ECDH:EC_POINT_new failed, return NULL.");
      return ECDHKey::kPeerPointFailed;
    case Result::kDecodePeer:
      ZOC_LOGE("ECDH:EC_POINT_oct2point failed, return NULL.");
      return ECDHKey::kDecodeServerKeyFailed;
    default:
      ZOC_LOGE("ECDH:ECDH_compute_key failed: %d", -1);
      return ECDHKey::kComputeKeyFailed;
  }

  platform::Md5Digest digest;
  if (!platform::Md5(secret.data(), secret.size(), &digest)) {
    ZOC_LOGE("ECDH:ECDH_compute_key failed: %d", static_cast<int>(secret.size()));
    return ECDHKey::kComputeKeyFailed;
  }
  // An MD5 digest is 16 bytes, which is what gives the key its kChannelKeyLength.
  key->SetData(digest.data(), digest.size());
  ZOC_LOGI("ECDH:Generate public and share key success");
  return ECDHKey::kOk;
}

}  // namespace zomirel
