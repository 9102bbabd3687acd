// The service's side of datagram encryption, written apart from the client's
// so that the two meet only on the wire: AES-128-GCM over the body, no
// additional data, the IV from the head, the tag between the ciphertext and
// the last byte, and the length field rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zomirel::test {

struct SessionKey {
  // Raw bytes; the cipher takes the first 16.
  std::string key;
  // The key's length value: bytes of GCM tag.
  uint32_t tag_length = 0;
};

class ServiceDatagramCipher {
 public:
  static constexpr size_t kIvLength = 12;

  // The 12-byte IV of a datagram: bytes 3-14 of a media packet; for a frame
  // its head length field and the first 8 head bytes.
  static std::string IvOf(const std::string& datagram);
  // The datagram with its body encrypted; nullopt for an unknown kind, an
  // empty body, a frame head shorter than 8 bytes or a key under 16 bytes.
  static std::optional<std::string> Seal(const std::string& plain, const SessionKey& key);
  // The datagram with its body decrypted; an empty body comes back as it
  // is. nullopt for an unknown kind or when the tag does not match.
  static std::optional<std::string> Open(const std::string& wire, const SessionKey& key);
};

}  // namespace zomirel::test
