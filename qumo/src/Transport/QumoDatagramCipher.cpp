#include "qumo/src/Transport/QumoDatagramCipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Basic/AESCrypto.h"

namespace zomirel {
namespace {

constexpr uint32_t kSignalFrameIvHeadBytes = 8;
// GCM gives at most a 16-byte tag; a longer one is refused before any byte
// of the datagram changes.
constexpr uint32_t kMaxTagLength = 16;
// Keys one thread keeps ciphers for: a channel's current key, the one before
// it and another channel's.
constexpr size_t kCachedCiphers = 4;

// One keyed cipher per (key, tag length) and thread, so that a datagram costs
// a new IV rather than two new contexts and a key schedule, and no thread
// waits for another.
class CipherCache {
 public:
  AESCrypto* Get(const ZoCopyOnWriteBuffer& key, uint32_t tag_length) {
    for (Entry& entry : entries_) {
      if (entry.crypto && entry.tag_length == tag_length && entry.key.size() == key.size() &&
          std::memcmp(entry.key.cdata(), key.cdata(), key.size()) == 0) {
        return entry.crypto.get();
      }
    }
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % kCachedCiphers;
    // A private copy: the caller may change its buffer later.
    entry.key = ZoCopyOnWriteBuffer(key.cdata(), key.size());
    entry.tag_length = tag_length;
    entry.crypto = std::make_unique<AESCrypto>(entry.key, ZoCAesImpl::kModeGcm,
                                               QumoDatagramCipher::kCipherKeySize, tag_length);
    return entry.crypto.get();
  }

 private:
  struct Entry {
    ZoCopyOnWriteBuffer key;
    uint32_t tag_length = 0;
    std::unique_ptr<AESCrypto> crypto;
  };
  std::array<Entry, kCachedCiphers> entries_;
  size_t next_ = 0;
};

CipherCache& ThreadCipherCache() {
  thread_local CipherCache cache;
  return cache;
}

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

void QumoDatagramCipher::FillIV(UdpPacketKind kind, const uint8_t* data, uint64_t size,
                                uint32_t body_offset, uint8_t* iv) {
  std::memset(iv, 0, kIvLength);
  if (IsMedia(kind)) {
    // Sequence number, packet type and the first six tiny-id bytes.
    if (size >= UdtPkgHeadV3::kSequenceOffset + kIvLength) {
      std::memcpy(iv, data + UdtPkgHeadV3::kSequenceOffset, kIvLength);
    }
  } else if (kind == kUdpPacketSignalFrame && size >= SignalFrame::kHeadOffset) {
    // The head length field and up to eight head bytes; a shorter head leaves
    // zeros behind it.
    const uint64_t head =
        body_offset >= SignalFrame::kHeadOffset ? body_offset - SignalFrame::kHeadOffset : 0;
    const uint64_t take = std::min<uint64_t>(
        {head, static_cast<uint64_t>(kSignalFrameIvHeadBytes), size - SignalFrame::kHeadOffset});
    std::memcpy(iv, data + SignalFrame::kHeadLengthOffset, 4);
    std::memcpy(iv + 4, data + SignalFrame::kHeadOffset, take);
  }
}

ZoCopyOnWriteBuffer QumoDatagramCipher::MakeIV(UdpPacketKind kind,
                                               const ZoCopyOnWriteBuffer& packet,
                                               uint32_t body_offset) {
  uint8_t iv[kIvLength];
  FillIV(kind, packet.cdata(), packet.size(), body_offset, iv);
  return ZoCopyOnWriteBuffer(iv, kIvLength);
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
  const uint8_t last = packet->cdata()[size - 1];
  uint8_t iv[kIvLength];
  FillIV(kind, packet->cdata(), size, body_offset, iv);

  // The body is sealed where it lies; everything that can refuse it without
  // the library is checked first, so a refused datagram stays as it was.
  const bool fits = !IsMedia(kind) || size + tag_length <= 0xFFFF;
  bool sealed = body_length != 0 && fits && tag_length != 0 && tag_length <= kMaxTagLength;
  if (sealed) {
    AESCrypto* crypto = ThreadCipherCache().Get(key, tag_length);
    packet->EnsureCapacity(size + tag_length);
    uint8_t* body = &(*packet)[body_offset];
    uint8_t tag[kMaxTagLength];
    sealed = crypto->Encrypt(body, static_cast<uint32_t>(body_length), iv, kIvLength, body, tag) ==
             kAesOk;
    if (sealed) {
      packet->SetSize(body_offset + body_length);
      packet->AppendData(tag, tag_length);
      packet->AppendData(&last, 1);
      RewriteLength(packet, kind, body_length + tag_length);
    }
  }
  if (!sealed) {
    ZOC_LOGE(
        "QumoUDPChannel: encrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data "
        "failed!!",
        kind, static_cast<uint32_t>(size), static_cast<uint32_t>(body_length), body_offset);
    return false;
  }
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
    const uint8_t last = packet->cdata()[size - 1];
    uint8_t iv[kIvLength];
    FillIV(kind, packet->cdata(), size, body_offset, iv);
    AESCrypto* crypto = ThreadCipherCache().Get(key, tag_length);
    const uint32_t cipher_length = static_cast<uint32_t>(body_length - tag_length);
    uint8_t tag[kMaxTagLength];
    if (tag_length <= kMaxTagLength) {
      std::memcpy(tag, packet->cdata() + size - 1 - tag_length, tag_length);
      // Opened where it lies. The cipher runs a key stream over the body
      // before it checks the tag, so a refused body gets its bytes back by
      // running the same stream over it once more.
      uint8_t* body = &(*packet)[body_offset];
      const uint32_t result =
          crypto->Decrypt(body, cipher_length, iv, kIvLength, tag, tag_length, body);
      if (result == kAesOk) {
        (*packet)[body_offset + cipher_length] = last;
        packet->SetSize(body_offset + cipher_length + 1);
        RewriteLength(packet, kind, cipher_length);
        return true;
      }
      if (result == kAesNoContextOrAuthFailed && crypto->IsUsable()) {
        uint8_t unused[kMaxTagLength];
        crypto->Encrypt(body, cipher_length, iv, kIvLength, body, unused);
      }
    }
  }
  if (body_length == 0) return true;
  ZOC_LOGE("QumoUDPChannel: decrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data failed!!",
           kind, static_cast<uint32_t>(size), static_cast<uint32_t>(body_length), body_offset);
  return false;
}

}  // namespace zomirel
