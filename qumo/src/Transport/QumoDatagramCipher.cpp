#include "qumo/src/Transport/QumoDatagramCipher.h"

#include <algorithm>

#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Basic/AESCrypto.h"

namespace zomirel {
namespace {

constexpr uint32_t kSignalFrameIvHeadBytes = 8;

bool IsMedia(UdpPacketKind kind) { return kind == kUdpPacketUdtV2 || kind == kUdpPacketUdtV3; }

// Writes a new length field into a datagram rebuilt in place.
void RewriteLength(ZoCopyOnWriteBuffer* packet, UdpPacketKind kind, uint64_t frame_body) {
  if (IsMedia(kind)) {
    const uint64_t total = packet->size();
    (*packet)[UdtPkgHeadV3::kLengthOffset] = static_cast<uint8_t>(total >> 8);
    (*packet)[UdtPkgHeadV3::kLengthOffset + 1] = static_cast<uint8_t>(total);
  } else {
    uint8_t field[4];
    ZoCByteStream::PutUInt32BE(field, static_cast<uint32_t>(frame_body));
    for (uint32_t i = 0; i < 4; ++i) (*packet)[SignalFrame::kBodyLengthOffset + i] = field[i];
  }
}

}  // namespace

ZoCopyOnWriteBuffer QumoDatagramCipher::MakeIV(UdpPacketKind kind,
                                               const ZoCopyOnWriteBuffer& packet,
                                               uint32_t body_offset) {
  ZoCopyOnWriteBuffer iv(static_cast<uint64_t>(kIvLength));
  const uint8_t* data = packet.cdata();
  const uint64_t size = packet.size();
  if (IsMedia(kind)) {
    // Sequence number, packet type and the first six tiny-id bytes.
    if (size >= UdtPkgHeadV3::kSequenceOffset + kIvLength) {
      iv.SetData(data + UdtPkgHeadV3::kSequenceOffset, kIvLength);
    }
  } else if (kind == kUdpPacketSignalFrame && size >= SignalFrame::kHeadOffset) {
    // The head length field and up to eight head bytes; a shorter head leaves
    // zeros behind it.
    const uint64_t head =
        body_offset >= SignalFrame::kHeadOffset ? body_offset - SignalFrame::kHeadOffset : 0;
    const uint64_t take = std::min<uint64_t>(
        {head, static_cast<uint64_t>(kSignalFrameIvHeadBytes), size - SignalFrame::kHeadOffset});
    for (uint32_t i = 0; i < 4; ++i) iv[i] = data[SignalFrame::kHeadLengthOffset + i];
    for (uint64_t i = 0; i < take; ++i) iv[4 + i] = data[SignalFrame::kHeadOffset + i];
  }
  return iv;
}

bool QumoDatagramCipher::Encrypt(ZoCopyOnWriteBuffer* packet, const ZoCopyOnWriteBuffer& key,
                                 uint32_t tag_length) {
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  const UdpPacketKind kind = ParseUdpPacket(*packet, &body_length, &body_offset, nullptr, nullptr);
  if (kind == kUdpPacketUnknown) {
    ZOC_LOGE("QumoUDPChannel: encrypt unknown[%d] pkt", 0);
    return false;
  }
  const uint64_t size = packet->size();
  const uint8_t last = (*static_cast<const ZoCopyOnWriteBuffer*>(packet))[size - 1];
  const ZoCopyOnWriteBuffer iv = MakeIV(kind, *packet, body_offset);
  AESCrypto crypto(key, ZoCAesImpl::kModeGcm, kCipherKeySize, tag_length);

  ZoCopyOnWriteBuffer cipher;
  ZoCopyOnWriteBuffer tag;
  const bool fits = !IsMedia(kind) || size + tag_length <= 0xFFFF;
  if (body_length == 0 || !fits ||
      crypto.EncryptByAES(packet->cdata() + body_offset, static_cast<uint32_t>(body_length),
                          iv.cdata(), kIvLength, &cipher, &tag) != kAesOk) {
    ZOC_LOGE(
        "QumoUDPChannel: encrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data "
        "failed!!",
        kind, static_cast<uint32_t>(size), static_cast<uint32_t>(body_length), body_offset);
    return false;
  }
  packet->SetSize(body_offset);
  packet->AppendData(cipher);
  packet->AppendData(tag);
  packet->AppendData(&last, 1);
  RewriteLength(packet, kind, cipher.size() + tag.size());
  return true;
}

bool QumoDatagramCipher::Decrypt(ZoCopyOnWriteBuffer* packet, UdpPacketKind kind,
                                 uint64_t body_length, uint32_t body_offset,
                                 const ZoCopyOnWriteBuffer& key, uint32_t tag_length) {
  const uint64_t size = packet->size();
  if (kind == kUdpPacketUnknown || size == 0 ||
      static_cast<uint64_t>(body_offset) + body_length >= size) {
    return body_length == 0;
  }
  if (body_length > tag_length) {
    const uint8_t last = (*static_cast<const ZoCopyOnWriteBuffer*>(packet))[size - 1];
    const ZoCopyOnWriteBuffer iv = MakeIV(kind, *packet, body_offset);
    AESCrypto crypto(key, ZoCAesImpl::kModeGcm, kCipherKeySize, tag_length);
    const uint64_t cipher_length = body_length - tag_length;
    const uint8_t* tag = packet->cdata() + size - 1 - tag_length;
    ZoCopyOnWriteBuffer plain;
    if (crypto.DecryptByAES(packet->cdata() + body_offset, static_cast<uint32_t>(cipher_length),
                            iv.cdata(), kIvLength, tag, tag_length, &plain) == kAesOk) {
      packet->SetSize(body_offset);
      packet->AppendData(plain);
      packet->AppendData(&last, 1);
      RewriteLength(packet, kind, plain.size());
      return true;
    }
  }
  if (body_length == 0) return true;
  ZOC_LOGE("QumoUDPChannel: decrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data failed!!",
           kind, static_cast<uint32_t>(size), static_cast<uint32_t>(body_length), body_offset);
  return false;
}

}  // namespace zomirel
