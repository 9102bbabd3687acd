// Every datagram a server or an attacker can send goes through the classifier
// and, when it has a kind, through decryption. Neither may read outside the
// datagram, and what the classifier accepts must describe the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace {

constexpr uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused datagrams log at error level; the fuzzer needs none of it.
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zomirel::QumoDatagramCipher;
  using zomirel::ZoCopyOnWriteBuffer;

  constexpr uint64_t kUnset = 0xA5A5A5A5A5A5A5A5ULL;
  uint64_t body_length = kUnset;
  uint32_t body_offset = 0xA5A5A5A5u;
  uint64_t tiny_id = kUnset;
  uint32_t stream_type = 0xA5A5A5A5u;
  const zomirel::UdpPacketKind kind = zomirel::ParseUdpPacket(
      size == 0 ? nullptr : data, size, &body_length, &body_offset, &tiny_id, &stream_type);
  if (kind == zomirel::kUdpPacketUnknown) {
    Check(body_length == kUnset && body_offset == 0xA5A5A5A5u && tiny_id == kUnset &&
          stream_type == 0xA5A5A5A5u);
    return 0;
  }
  // The body ends right before the closing byte.
  Check(static_cast<uint64_t>(body_offset) + body_length + 1 == size);

  const ZoCopyOnWriteBuffer key(kKey, sizeof(kKey));
  // The tag length follows the data so that both short and long tags, and
  // tags longer than the body, are tried.
  const uint32_t tag_length = 1 + data[size / 2] % 16;
  ZoCopyOnWriteBuffer received(data, size);
  QumoDatagramCipher::Decrypt(&received, kind, body_length, body_offset, key, tag_length);

  // What the channel encrypts, it must be able to decrypt back.
  ZoCopyOnWriteBuffer sent(data, size);
  if (QumoDatagramCipher::Encrypt(&sent, key, tag_length)) {
    uint64_t sealed_length = 0;
    uint32_t sealed_offset = 0;
    const zomirel::UdpPacketKind sealed_kind =
        zomirel::ParseUdpPacket(sent, &sealed_length, &sealed_offset, nullptr, nullptr);
    Check(sealed_kind == kind);
    Check(QumoDatagramCipher::Decrypt(&sent, sealed_kind, sealed_length, sealed_offset, key,
                                      tag_length));
    Check(sent.size() == size && std::memcmp(sent.cdata(), data, size) == 0);
  }
  return 0;
}
