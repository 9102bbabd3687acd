// Sealing and opening one 1200-byte media datagram with the channel key,
// beside the crypto library's AES-128-GCM with one context per direction kept
// keyed and a new IV per datagram: the least any datagram cipher can cost.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/RatioBench.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace {

using zomirel::QumoDatagramCipher;
using zomirel::ZoCopyOnWriteBuffer;

constexpr uint32_t kTagLength = 8;
constexpr size_t kBodyBytes = 1200;
const unsigned char kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// A version-3 media datagram without extension: head, body, closing byte.
std::vector<uint8_t> MediaDatagram() {
  // Builds head, body and closing byte in wire order; the result has 37 + 1200 + 1 = 1238 bytes.
  std::vector<uint8_t> d;
  d.push_back(zomirel::UdtPkgHeadV3::kStx);
  const size_t total = 37 + kBodyBytes + 1;
  // Total length, high byte first: 1238 is stored as 4, then 214 (4 * 256 + 214).
  d.push_back(static_cast<uint8_t>(total >> 8));
  d.push_back(static_cast<uint8_t>(total));
  // Filler for the rest of the head, wrapping at 256: byte 3 is 39, byte 20 is 260 - 256 = 4.
  for (int i = 3; i < 37; ++i) d.push_back(static_cast<uint8_t>(i * 13));
  // Must follow the filler loop, whose pattern would otherwise stand here as an extension length.
  d[zomirel::UdtPkgHeadV3::kExtensionLengthOffset] = 0;  // no extension
  d[zomirel::UdtPkgHeadV3::kExtensionLengthOffset + 1] = 0;
  for (size_t i = 0; i < kBodyBytes; ++i) d.push_back(static_cast<uint8_t>(i));
  d.push_back(zomirel::UdtPkgHeadV3::kEtx);
  return d;
}

// Owns one context per direction, keyed once in the constructor, so that a round trip pays for no
// key set-up. The buffers are sized up front too, which keeps allocation out of the timed loop.
struct Reference {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> wire = std::vector<uint8_t>(kBodyBytes + kTagLength);
  std::vector<uint8_t> back = std::vector<uint8_t>(kBodyBytes);
  Reference() {
    EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    // The IV length belongs to the chosen cipher, so the cipher is set first and the key
    // afterwards.
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(seal, nullptr, nullptr, kKey, nullptr);
    EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(open, nullptr, nullptr, kKey, nullptr);
  }
  ~Reference() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  // Returns whether the tag verified; the decrypted bytes in back are not compared with body.
  // Reads 1200 bytes from body and 12 from iv.
  bool RoundTrip(const uint8_t* body, const uint8_t* iv) {
    int n = 0, tail = 0;
    // With cipher and key null, the context keeps both and only restarts with this IV.
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(seal, wire.data(), &n, body, static_cast<int>(kBodyBytes));
    EVP_EncryptFinal_ex(seal, wire.data() + n, &tail);
    // The tag exists only after the final call. It goes behind the ciphertext, at bytes 1200 to
    // 1207 of wire.
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, kTagLength, wire.data() + kBodyBytes);
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(open, back.data(), &n, wire.data(), static_cast<int>(kBodyBytes));
    // The expected tag has to be set before the final call, which checks it.
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, kTagLength, wire.data() + kBodyBytes);
    return EVP_DecryptFinal_ex(open, back.data() + n, &tail) == 1;
  }
};

}  // namespace

int main() {
  const std::vector<uint8_t> plain = MediaDatagram();
  const ZoCopyOnWriteBuffer key(kKey, sizeof(kKey));
  ZoCopyOnWriteBuffer packet(plain.data(), plain.size());
  Reference reference;
  int failures = 0;

  auto ours = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      // Sealing and opening leave the datagram as it was.
      if (!QumoDatagramCipher::Encrypt(&packet, key, kTagLength)) ++failures;
      uint64_t body_length = 0;
      uint32_t body_offset = 0;
      // Decrypt needs the kind, body length and body offset of the sealed datagram, so each pass
      // parses it again.
      const auto kind = zomirel::ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr);
      if (!QumoDatagramCipher::Decrypt(&packet, kind, body_length, body_offset, key, kTagLength)) {
        ++failures;
      }
    }
  };
  auto bare = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      // Skips the 37-byte head to reach the body; head bytes 3 to 14 serve as the IV.
      if (!reference.RoundTrip(plain.data() + 37, plain.data() + 3)) ++failures;
    }
  };
  std::printf("AES-128-GCM, 1200-byte body, seal + open; reference: EVP contexts kept keyed\n");
  zomirel::bench::Compare("datagram seal+open (goal: ratio <= 1.3)", 41, 4000, ours, bare);
  // Every pass works on the same packet, so a byte altered in one would carry on to this
  // comparison.
  const bool intact = packet.size() == plain.size() &&
                      std::memcmp(packet.cdata(), plain.data(), plain.size()) == 0;
  // Only correctness decides the exit status; a missed ratio goal does not fail the run.
  if (failures != 0 || !intact) {
    std::printf("FAILED: %d cipher failures, datagram %s\n", failures, intact ? "intact" : "changed");
    return 1;
  }
  return 0;
}
