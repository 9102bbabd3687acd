/*
 * Seals and opens datagrams for the service with AES-128-GCM, leaving the head readable. Both
 * directions ask ParseUdpPacket where the body lies, derive the IV from head bytes, run the cipher
 * and rebuild the datagram as head, body and last byte with a corrected length. No state is kept
 * between calls. The IV bytes lie apart from the length field that FixLength rewrites, so both
 * sides derive the same IV although the length differs.
 */
#include "service/ServiceDatagramCipher.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/AesGcm.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel::test {
namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kFrameIvHeadBytes = 8;

struct Layout {
  UdpPacketKind kind = kUdpPacketUnknown;
  size_t body_offset = 0;
  size_t body_length = 0;
};

Layout LayoutOf(const std::string& datagram) {
  Layout out;
  uint64_t length = 0;
  uint32_t offset = 0;
  out.kind = ParseUdpPacket(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                            &length, &offset, nullptr, nullptr);
  out.body_offset = offset;
  out.body_length = static_cast<size_t>(length);
  return out;
}

// Writes the highest byte first, so 300 in two bytes becomes 1, 44. The bytes must already exist
// in the string.
void PutBe(std::string* datagram, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*datagram)[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
}

// Media carries its total length in 16 bits at offset 1; a frame its body
// length in 32 bits at offset 5.
void FixLength(std::string* datagram, UdpPacketKind kind, size_t body_length) {
  if (kind == kUdpPacketSignalFrame) {
    PutBe(datagram, 5, body_length, 4);
  } else {
    // The size is taken from the string itself, so the last byte must be appended before this
    // runs.
    PutBe(datagram, 1, datagram->size(), 2);
  }
}

std::unique_ptr<platform::AesGcmContext> MakeContext(platform::AesGcmContext::Direction direction,
                                                     const SessionKey& key, const std::string& iv) {
  // Longer keys are cut to 16 bytes; a shorter one is refused, as the cipher would read past its
  // end.
  if (key.key.size() < kKeyBytes) return nullptr;
  auto ctx = platform::AesGcmContext::Create(direction);
  if (!ctx || !ctx->SelectCipher(kKeyBytes) ||
      !ctx->SetIvLength(ServiceDatagramCipher::kIvLength) ||
      !ctx->SetKeyAndIv(reinterpret_cast<const uint8_t*>(key.key.data()),
                        reinterpret_cast<const uint8_t*>(iv.data()))) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string ServiceDatagramCipher::IvOf(const std::string& datagram) {
  std::string iv(kIvLength, '\0');
  const Layout layout = LayoutOf(datagram);
  if (layout.kind == kUdpPacketSignalFrame) {
    // The head starts after the start byte and two 4-byte lengths, hence the 9. A head of 5 bytes
    // fills IV bytes 4 to 8 and leaves 9 to 11 zero.
    const size_t head = layout.body_offset - 9;
    iv.replace(0, 4, datagram, 1, 4);
    iv.replace(4, std::min(head, kFrameIvHeadBytes), datagram, 9,
               std::min(head, kFrameIvHeadBytes));
  } else if (layout.kind != kUdpPacketUnknown) {
    iv = datagram.substr(3, kIvLength);
  }
  return iv;
}

std::optional<std::string> ServiceDatagramCipher::Seal(const std::string& plain,
                                                       const SessionKey& key) {
  const Layout layout = LayoutOf(plain);
  if (layout.kind == kUdpPacketUnknown || layout.body_length == 0 || key.tag_length == 0) {
    return std::nullopt;
  }
  if (layout.kind == kUdpPacketSignalFrame && layout.body_offset - 9 < kFrameIvHeadBytes) {
    return std::nullopt;
  }
  auto ctx = MakeContext(platform::AesGcmContext::Direction::kEncrypt, key, IvOf(plain));
  if (!ctx) return std::nullopt;
  // GCM output is as long as its input; the 16 spare bytes leave room for Final.
  std::vector<uint8_t> cipher(layout.body_length + 16);
  size_t written = 0;
  size_t tail = 0;
  std::vector<uint8_t> tag(key.tag_length);
  if (!ctx->Update(reinterpret_cast<const uint8_t*>(plain.data()) + layout.body_offset,
                   layout.body_length, cipher.data(), &written) ||
      !ctx->Final(cipher.data() + written, &tail) || !ctx->GetTag(tag.data(), tag.size())) {
    return std::nullopt;
  }
  written += tail;
  std::string out = plain.substr(0, layout.body_offset);
  out.append(reinterpret_cast<const char*>(cipher.data()), written);
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  out.push_back(plain.back());
  // A 100-byte frame body with a 16-byte tag gets 116 in the length field.
  FixLength(&out, layout.kind, written + tag.size());
  return out;
}

std::optional<std::string> ServiceDatagramCipher::Open(const std::string& wire,
                                                       const SessionKey& key) {
  const Layout layout = LayoutOf(wire);
  if (layout.kind == kUdpPacketUnknown) return std::nullopt;
  if (layout.body_length == 0) return wire;
  // At least one ciphertext byte must remain beside the tag, which also keeps the subtraction
  // below from wrapping.
  if (layout.body_length <= key.tag_length) return std::nullopt;
  auto ctx = MakeContext(platform::AesGcmContext::Direction::kDecrypt, key, IvOf(wire));
  if (!ctx) return std::nullopt;
  const size_t cipher_length = layout.body_length - key.tag_length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
  std::vector<uint8_t> plain(cipher_length + 16);
  size_t written = 0;
  size_t tail = 0;
  // Final does the tag check, so the tag is set before it, and the decrypted bytes are used only
  // once it succeeds. In a 120-byte body with a 16-byte tag, the first 104 bytes are ciphertext
  // and the tag ends just before the last byte.
  if (!ctx->Update(bytes + layout.body_offset, cipher_length, plain.data(), &written) ||
      !ctx->SetTag(bytes + wire.size() - 1 - key.tag_length, key.tag_length) ||
      !ctx->Final(plain.data() + written, &tail)) {
    return std::nullopt;
  }
  written += tail;
  std::string out = wire.substr(0, layout.body_offset);
  out.append(reinterpret_cast<const char*>(plain.data()), written);
  out.push_back(wire.back());
  FixLength(&out, layout.kind, written);
  return out;
}

}  // namespace zomirel::test
