// The quality-report service answers in an enciphered packet; its reader
// takes the outer head, deciphers the rest and reads the inner fields. Any
// bytes must leave it inside the packet. With an odd first byte the input
// is the outer text and the inner plain text, and the target builds the
// packet around them as the service does, so that the inner reader is
// reached; such a packet must read back with its outer text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic/module/ZoCSSOPacketCodec.h"
#include "basic/module/zog_tea16.h"
#include "basic/utils/ZoCByteStream.h"

namespace {

using zomirel::SSOResponseInfo;
using zomirel::ZoCByteStream;
using zomirel::ZoCSSOPacketCodec;

// A key for fuzzing only.
constexpr ZoCSSOPacketCodec::Key kKey = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                         0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const ZoCSSOPacketCodec codec(kKey);
  std::vector<uint8_t> packet;
  std::string outer_text;
  uint32_t plain_length = 0;
  const bool built = (data[0] & 1) != 0 && size >= 2;
  if (built) {
    const size_t text_length = std::min<size_t>(data[1], size - 2);
    outer_text.assign(reinterpret_cast<const char*>(data + 2), text_length);
    const uint8_t* plain = data + 2 + text_length;
    plain_length = static_cast<uint32_t>(size - 2 - text_length);
    std::vector<uint8_t> cipher(plain_length + 17);
    uint32_t cipher_length = static_cast<uint32_t>(cipher.size());
    zof_tea16_encrypt(plain, plain_length, kKey.data(), cipher.data(), &cipher_length);
    ZoCByteStream out;
    out.WriteUInt32BE(static_cast<uint32_t>(10 + text_length + cipher_length + 4));
    out.WriteUInt32BE(2001);
    out.WriteUInt8(5);
    out.WriteUInt8(6);
    out.WriteUInt32BE(static_cast<uint32_t>(text_length + 4));
    out.WriteBytes(outer_text.data(), static_cast<uint32_t>(text_length));
    out.WriteBytes(cipher.data(), cipher_length);
    out.WriteUInt32BE(0xDEADBEEF);
    packet.assign(out.Data(), out.Data() + out.Length());
  } else {
    packet.assign(data + 1, data + size);
  }

  ZoCByteStream in(packet.data(), static_cast<uint32_t>(packet.size()));
  SSOResponseInfo info;
  ZoCByteStream body;
  const int32_t result = codec.DecodeResponse(in, info, body);
  Check(result == 0 || result == -1);
  Check(body.Length() <= packet.size());
  // The service never sends an empty inner text; anything else reads.
  if (built && plain_length > 0) {
    Check(result == 0 && info.outer_text == outer_text);
  }
  return 0;
}
