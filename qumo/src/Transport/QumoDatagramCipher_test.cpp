/*
 * These tests check the datagram cipher without a socket. Each builds a plain media packet or
 * signal frame, seals it in place with Encrypt, and compares the result with bytes made directly
 * by OpenSSL, or opens it again with Decrypt using the kind, body length and body offset that
 * ParseUdpPacket reports. Besides the byte layout, they cover changed ciphertext, tags and head
 * bytes, refused input, and the ciphers each thread keeps between calls. Literal offsets follow
 * the two layouts: a media body starts at byte 37, a frame body at 9 plus the head length, and one
 * closing byte ends both.
 */
#include "qumo/src/Transport/QumoDatagramCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "service/MediaPacket.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_datagram_cipher_test {

using test::MakeFrame;
using test::MakeUdtV3;
using test::MediaPacketFields;
using test::ToBuffer;
using test::ToString;

// The level under which the log checks below look for the cipher's ZOC_LOGE lines.
constexpr int32_t kError = 4;

// Only the sequence and the body vary, so two packets with the same sequence share an IV. The
// datagram is 38 bytes longer than its body: 37 before it and the closing byte after it.
std::string Media3(uint32_t sequence, const std::string& body) {
  MediaPacketFields f;
  f.sequence = sequence;
  f.tiny_id = 0x1122334455667788ULL;
  f.room_id = 1234;
  f.location_id = 5678;
  f.stream_type = 2;
  f.body = body;
  return ToString(MakeUdtV3(f));
}

// Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise extend its
// sign into the higher bytes.
uint32_t Be32At(const std::string& bytes, size_t offset) {
  return (uint32_t(uint8_t(bytes[offset])) << 24) | (uint32_t(uint8_t(bytes[offset + 1])) << 16) |
         (uint32_t(uint8_t(bytes[offset + 2])) << 8) | uint32_t(uint8_t(bytes[offset + 3]));
}

uint32_t Be16At(const std::string& bytes, size_t offset) {
  return (uint32_t(uint8_t(bytes[offset])) << 8) | uint32_t(uint8_t(bytes[offset + 1]));
}

// AES-128-GCM straight from the crypto library: the expected ciphertext and
// tag, independent of the code under test.
std::string ReferenceSeal(const std::string& key, const std::string& iv, const std::string& plain,
                          size_t tag_length) {
  // The order matters to OpenSSL: the cipher is chosen first, then the IV length, and only then
  // are key and IV loaded. The key is read as 16 bytes whatever the string's length, so callers
  // must pass at least that many.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size() + 16, '\0');
  int length = 0;
  int tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no padding, so the output is as long as the input. The tag can be read only after
  // this final step.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + length, &tail);
  out.resize(static_cast<size_t>(length + tail));
  std::string tag(tag_length, '\0');
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length), tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return out + tag;
}

const std::string kKey = "0123456789ABCDEF";  // 16 bytes
// Built from kKey during static initialisation, which runs from top to bottom within one source
// file, so it must stay below kKey.
const ZoCopyOnWriteBuffer kKeyBuffer = ToBuffer(kKey);

// ---- The datagram transforms, without a socket ----

TEST(QumoDatagramCipherTest, MediaPacketGrowsByTheTagWithIvFromSequenceTypeAndTinyId) {
  const std::string body = "some media payload";
  const std::string plain = Media3(77, body);
  ZoCopyOnWriteBuffer packet = ToBuffer(plain);
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&packet, kKeyBuffer, 8));
  const std::string wire = ToString(packet);

  // The 18-byte body makes a 56-byte packet, and the 8-byte tag brings it to 64. The media length
  // field counts the whole datagram, so it must read 64 too.
  ASSERT_EQ(wire.size(), plain.size() + 8);
  EXPECT_EQ(Be16At(wire, 1), wire.size());
  EXPECT_EQ(wire.substr(3, 34), plain.substr(3, 34));  // everything else before the body
  EXPECT_EQ(wire.back(), '\x08');
  // Bytes 3 to 14 come from the plain packet; sealing leaves them alone, so the receiver derives
  // the same IV from the sealed one.
  const std::string iv = plain.substr(3, 12);
  EXPECT_EQ(wire.substr(37, body.size() + 8), ReferenceSeal(kKey, iv, body, 8));

  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  const UdpPacketKind kind = ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr);
  ASSERT_EQ(kind, kUdpPacketUdtV3);
  // The body length parsed from the sealed packet includes the tag, here 18 + 8 = 26, and Decrypt
  // subtracts the tag itself.
  ASSERT_TRUE(QumoDatagramCipher::Decrypt(&packet, kind, body_length, body_offset, kKeyBuffer, 8));
  EXPECT_EQ(ToString(packet), plain);
}

TEST(QumoDatagramCipherTest, FrameBodyGrowsByTheTagWithIvFromHeadLengthAndHead) {
  const std::string head = "HEAD-BYTES-0123";  // 15 bytes, only the first 8 go in the IV
  const std::string body = "request body";
  const std::string plain = MakeFrame(head, body);
  ZoCopyOnWriteBuffer packet = ToBuffer(plain);
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&packet, kKeyBuffer, 8));
  const std::string wire = ToString(packet);

  EXPECT_EQ(Be32At(wire, 1), head.size());
  // Unlike the media field, this one counts only the body: 12 plain bytes become 20 with the tag.
  // The head length before it stays at 15.
  EXPECT_EQ(Be32At(wire, 5), body.size() + 8);
  EXPECT_EQ(wire.substr(9, head.size()), head);
  EXPECT_EQ(wire.back(), '}');
  const std::string iv = plain.substr(1, 4) + head.substr(0, 8);
  EXPECT_EQ(wire.substr(9 + head.size(), body.size() + 8), ReferenceSeal(kKey, iv, body, 8));

  // Equal head length and equal first 8 head bytes give equal IVs; media IVs
  // follow the sequence number.
  const ZoCopyOnWriteBuffer other = ToBuffer(MakeFrame("HEAD-BYTES-xxxx", "other"));
  // The offset 24 is the 9 fixed bytes plus a 15-byte head. FillIV works the head length out from
  // it, so a wrong offset could change how many head bytes enter the IV.
  EXPECT_EQ(QumoDatagramCipher::MakeIV(kUdpPacketSignalFrame, ToBuffer(plain), 24),
            QumoDatagramCipher::MakeIV(kUdpPacketSignalFrame, other, 24));
  EXPECT_NE(QumoDatagramCipher::MakeIV(kUdpPacketUdtV3, ToBuffer(Media3(1, "x")), 37),
            QumoDatagramCipher::MakeIV(kUdpPacketUdtV3, ToBuffer(Media3(2, "x")), 37));
  // A head under 8 bytes leaves zeros behind it.
  const std::string short_frame = MakeFrame("abc", "x");
  // With a 3-byte head the body starts at 12. The IV is then the 4 length bytes, "abc" and five
  // zeros, 12 bytes in all.
  EXPECT_EQ(ToString(QumoDatagramCipher::MakeIV(kUdpPacketSignalFrame, ToBuffer(short_frame), 12)),
            short_frame.substr(1, 4) + "abc" + std::string(5, '\0'));
}

TEST(QumoDatagramCipherTest, TamperedBodyIsDroppedButUnauthenticatedHeadBytesAreNot) {
  const std::string plain = Media3(5, "authenticated body");
  ZoCopyOnWriteBuffer sealed = ToBuffer(plain);
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&sealed, kKeyBuffer, 8));
  const std::string wire = ToString(sealed);
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  ASSERT_EQ(ParseUdpPacket(sealed, &body_length, &body_offset, nullptr, nullptr), kUdpPacketUdtV3);

  // In the 64-byte packet the ciphertext fills bytes 37 to 54 and the tag 55 to 62. The four
  // positions are the first ciphertext byte, one further in, the first tag byte (64 - 9 = 55) and
  // the last (64 - 2 = 62).
  for (size_t index : {size_t{37}, size_t{45}, wire.size() - 9, wire.size() - 2}) {
    SCOPED_TRACE(index);
    std::string tampered = wire;
    tampered[index] ^= 0x01;
    ZoCopyOnWriteBuffer packet = ToBuffer(tampered);
    test::LogCapture log;
    EXPECT_FALSE(QumoDatagramCipher::Decrypt(&packet, kUdpPacketUdtV3, body_length, body_offset,
                                             kKeyBuffer, 8));
    EXPECT_EQ(log.CountPrefix(kError,
                              "QumoUDPChannel: decrypt packet[3] size[64] bodyLen[26] "
                              "bodyOffset[37] data failed!!"),
              1);
  }
  // Room id, location id and the stream-level value are outside the IV and
  // the authentication.
  for (size_t index = 17; index <= 28; ++index) {
    std::string changed = wire;
    changed[index] ^= 0x5A;
    ZoCopyOnWriteBuffer packet = ToBuffer(changed);
    ASSERT_TRUE(QumoDatagramCipher::Decrypt(&packet, kUdpPacketUdtV3, body_length, body_offset,
                                            kKeyBuffer, 8));
    // The head keeps its changed byte after opening, so only the part from the body onwards is
    // compared with the plain packet.
    EXPECT_EQ(ToString(packet).substr(37), plain.substr(37));
  }
}

TEST(QumoDatagramCipherTest, RefusesWhatCannotBeEncryptedAndPassesOnlyEmptyBodiesUnopened) {
  test::LogCapture log;
  // Kind 0.
  ZoCopyOnWriteBuffer junk = ToBuffer("not a datagram of any kind");
  EXPECT_FALSE(QumoDatagramCipher::Encrypt(&junk, kKeyBuffer, 8));
  EXPECT_TRUE(log.Has(kError, "QumoUDPChannel: encrypt unknown[0] pkt"));

  // An empty body.
  ZoCopyOnWriteBuffer empty = ToBuffer(MakeFrame("HEAD-8-B", ""));
  // There is nothing to seal, so Encrypt refuses it. The logged size is 9 fixed bytes, 8 head
  // bytes and the closing byte, 18 in all.
  EXPECT_FALSE(QumoDatagramCipher::Encrypt(&empty, kKeyBuffer, 8));
  EXPECT_TRUE(log.Has(kError,
                      "QumoUDPChannel: encrypt packet[1] size[18] bodyLen[0] bodyOffset[17] "
                      "data failed!!"));

  // A key under 16 bytes makes no cipher.
  const ZoCopyOnWriteBuffer short_key = ToBuffer("fifteen bytes!!");
  ZoCopyOnWriteBuffer media = ToBuffer(Media3(1, "body"));
  EXPECT_FALSE(QumoDatagramCipher::Encrypt(&media, short_key, 8));
  ZoCopyOnWriteBuffer sealed = ToBuffer(Media3(1, "body"));
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&sealed, kKeyBuffer, 8));
  // The 12 is the 4-byte body plus the 8-byte tag. It exceeds the tag length, so the refusal comes
  // from the key and not from the length check.
  EXPECT_FALSE(QumoDatagramCipher::Decrypt(&sealed, kUdpPacketUdtV3, 12, 37, short_key, 8));

  // A media packet whose encrypted length would not fit its 16-bit field.
  ZoCopyOnWriteBuffer big = ToBuffer(Media3(1, std::string(65535 - 38, 'b')));
  // The plain packet is exactly 65535 bytes, the most the field can hold; the tag would make it
  // 65543.
  EXPECT_FALSE(QumoDatagramCipher::Encrypt(&big, kKeyBuffer, 8));

  // Receiving: an empty body passes as it is; a body no longer than the tag
  // is dropped.
  const std::string empty_frame = MakeFrame("HEAD-8-B", "");
  ZoCopyOnWriteBuffer incoming = ToBuffer(empty_frame);
  EXPECT_TRUE(QumoDatagramCipher::Decrypt(&incoming, kUdpPacketSignalFrame, 0, 17, kKeyBuffer, 8));
  EXPECT_EQ(ToString(incoming), empty_frame);
  ZoCopyOnWriteBuffer only_tag = ToBuffer(MakeFrame("HEAD-8-B", "12345678"));
  // Decrypt needs a body longer than the tag. With 8 against 8 it never reaches the cipher, and
  // since the body is not empty the result is false.
  EXPECT_FALSE(QumoDatagramCipher::Decrypt(&only_tag, kUdpPacketSignalFrame, 8, 17, kKeyBuffer, 8));
}

// What one datagram looks like sealed by a context made for it alone: head
// with the new length, ciphertext, tag, closing byte.
std::string SealedAlone(const std::string& plain, const std::string& key, size_t tag_length) {
  // The IV comes from MakeIV, so this helper does not check the IV rule itself; the earlier tests
  // do that with IVs cut out by hand. What it checks is that a kept cipher carries nothing over
  // from one datagram to the next.
  const ZoCopyOnWriteBuffer buffer = ToBuffer(plain);
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  const UdpPacketKind kind = ParseUdpPacket(buffer, &body_length, &body_offset, nullptr, nullptr);
  const std::string iv = ToString(QumoDatagramCipher::MakeIV(kind, buffer, body_offset));
  std::string out = plain.substr(0, body_offset) +
                    ReferenceSeal(key.substr(0, 16), iv, plain.substr(body_offset, body_length),
                                  tag_length) +
                    plain.back();
  if (kind == kUdpPacketSignalFrame) {
    const uint32_t field = static_cast<uint32_t>(body_length + tag_length);
    // The field holds the body and tag length, big-endian, at bytes 5 to 8: a 100-byte body with
    // an 8-byte tag gives 108, written as 00 00 00 6C.
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>(field >> (24 - 8 * i));
  } else {
    // By now the string has its final size. A 1200-byte body with a 16-byte tag gives 1254 bytes,
    // written as 04 E6.
    out[1] = static_cast<char>(out.size() >> 8);
    out[2] = static_cast<char>(out.size());
  }
  return out;
}

TEST(QumoDatagramCipherTest, KeptCiphersGiveTheBytesOfACipherMadeForEachDatagram) {
  // More keys than a thread keeps, one key under several tag lengths, and two
  // keys alike in their first 16 bytes, in turn on three threads at once.
  const std::vector<std::string> keys = {kKey,
                                         "fedcba9876543210",
                                         "0123456789ABCDEF-longer key",
                                         "0123456789ABCDEF-other tail",
                                         "another key 0004",
                                         "another key 0005"};
  const std::vector<uint32_t> tags = {8, 16, 4, 12};
  const std::vector<std::string> bodies = {"x", std::string(100, 'm'), std::string(1200, 'v')};
  // Workers only collect texts; the main thread judges them after the join.
  auto run = [&](uint32_t seed, std::vector<std::string>* failures) {
    for (uint32_t i = 0; i < 60; ++i) {
      const uint32_t n = seed + i;
      // Keys advance by n modulo 6 and tags by n modulo 4, so a pair returns after 12 datagrams.
      // With four kept per thread it has been replaced by then: each Encrypt makes a cipher and
      // the matching Decrypt finds it kept.
      const std::string& key = keys[(n * 7) % keys.size()];
      const uint32_t tag = tags[n % tags.size()];
      const std::string& body = bodies[n % bodies.size()];
      const std::string plain = n % 2 ? Media3(n, body) : MakeFrame("HEAD-" + std::to_string(n), body);
      const ZoCopyOnWriteBuffer key_buffer = ToBuffer(key);
      ZoCopyOnWriteBuffer packet = ToBuffer(plain);
      // A second handle on the datagram must keep the plain bytes.
      const ZoCopyOnWriteBuffer kept = packet;
      if (!QumoDatagramCipher::Encrypt(&packet, key_buffer, tag) ||
          ToString(packet) != SealedAlone(plain, key, tag) || ToString(kept) != plain) {
        failures->push_back("seal " + std::to_string(n));
        // An unsealed datagram would only add a second, misleading failure if it were opened.
        continue;
      }
      uint64_t body_length = 0;
      uint32_t body_offset = 0;
      const UdpPacketKind kind =
          ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr);
      if (!QumoDatagramCipher::Decrypt(&packet, kind, body_length, body_offset, key_buffer, tag) ||
          ToString(packet) != plain) {
        failures->push_back("open " + std::to_string(n));
      }
    }
  };
  // Sized before the threads start, so the pointers to its elements stay valid, and each thread
  // writes only to its own element, without a lock.
  std::vector<std::vector<std::string>> failures(3);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < failures.size(); ++t) threads.emplace_back(run, t * 5, &failures[t]);
  for (std::thread& thread : threads) thread.join();
  // GoogleTest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list.
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

TEST(QumoDatagramCipherTest, ARefusedDatagramKeepsTheBytesItArrivedWith) {
  const std::string plain = Media3(9, std::string(300, 'p'));
  ZoCopyOnWriteBuffer sealed = ToBuffer(plain);
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&sealed, kKeyBuffer, 8));
  std::string wire = ToString(sealed);
  wire[wire.size() - 3] ^= 0x10;  // in the tag
  ZoCopyOnWriteBuffer packet = ToBuffer(wire);
  test::LogCapture log;
  // The 308 is the 300-byte body plus the 8-byte tag. Decrypt has already run the key stream over
  // the body when the tag fails, so the comparison after this proves that it put the ciphertext
  // back.
  EXPECT_FALSE(QumoDatagramCipher::Decrypt(&packet, kUdpPacketUdtV3, 308, 37, kKeyBuffer, 8));
  EXPECT_EQ(ToString(packet), wire);
  // The wrong key, then the right one: nothing of the failure is kept.
  ZoCopyOnWriteBuffer good = ToBuffer(ToString(sealed));
  EXPECT_FALSE(
      QumoDatagramCipher::Decrypt(&good, kUdpPacketUdtV3, 308, 37, ToBuffer("fedcba9876543210"), 8));
  ASSERT_TRUE(QumoDatagramCipher::Decrypt(&good, kUdpPacketUdtV3, 308, 37, kKeyBuffer, 8));
  EXPECT_EQ(ToString(good), plain);
  // A tag longer than the cipher gives is refused before the body is touched.
  ZoCopyOnWriteBuffer unsent = ToBuffer(plain);
  // GCM tags end at 16 bytes, so 17 is the smallest length that is refused for being too long.
  EXPECT_FALSE(QumoDatagramCipher::Encrypt(&unsent, kKeyBuffer, 17));
  EXPECT_EQ(ToString(unsent), plain);
}

}  // namespace
}  // namespace zomirel
