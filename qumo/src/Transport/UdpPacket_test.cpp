/*
 * Checks the datagram classifier and the signaling frame writer against byte strings built by hand
 * or by the media packet helpers. Small builders make valid packets and spoil a single field or
 * byte, and a table of cases pairs the result with the kind and the four outputs it must give.
 * Outputs start from sentinel values, so a rejected packet also has to show that nothing was
 * written to them. The writer's test feeds its frame back through the classifier, so the two must
 * agree on the layout.
 */
#include "qumo/src/Transport/UdpPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/MediaPacket.h"

namespace zomirel {
namespace udp_packet_test {

using test::MakeUdtV2;
using test::MakeUdtV3;
using test::MediaPacketFields;
using test::ToString;

// Outputs a rule does not set must keep these.
constexpr uint64_t kKeptLength = 111;
// The four sentinels differ from one another and from the values expected of accepted packets, so
// a stray or swapped write shows up.
constexpr uint32_t kKeptOffset = 222;
constexpr uint64_t kKeptTinyId = 333;
constexpr uint32_t kKeptStreamType = 444;

// Be32(3) gives 00 00 00 03. The braces select the character-list constructor, which keeps zero
// bytes where a C string would end.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length fields are written as given and are not compared with the payload, so a case can
// claim 2 + 4 bytes while it carries 5.
std::string Frame(uint32_t head_field, uint32_t body_field, const std::string& payload,
                  char last = '}') {
  return "{" + Be32(head_field) + Be32(body_field) + payload + std::string(1, last);
}

// The tiny id is made of eight different bytes, so a wrong byte order or a shifted read gives a
// different number.
MediaPacketFields Media(const std::string& body, const std::string& extension = "") {
  MediaPacketFields f;
  f.tiny_id = 0x0102030405060708ULL;
  f.stream_type = 7;
  f.body = body;
  f.extension = extension;
  return f;
}

// Changes its own copy, so one valid packet can be spoiled in several ways. The index must lie
// inside the string.
std::string WithByte(std::string bytes, size_t index, char value) {
  bytes[index] = value;
  return bytes;
}

// One datagram and the outputs expected after the call; for a rejected datagram these are the
// sentinels.
struct Case {
  const char* name;
  std::string bytes;
  UdpPacketKind kind;
  uint64_t body_length;
  uint32_t body_offset;
  uint64_t tiny_id;
  uint32_t stream_type;
};

TEST(ParseUdpPacketTest, ClassifiesAtTheBoundariesOfEachLayout) {
  const std::string v3_min = ToString(MakeUdtV3(Media("")));   // 38 bytes
  const std::string v3_one = ToString(MakeUdtV3(Media("b")));  // 39 bytes
  const std::string v2_min = ToString(MakeUdtV2(Media("")));   // 49 bytes
  const std::string v2_one = ToString(MakeUdtV2(Media("b")));  // 50 bytes
  // An extension pushes the body back by its length: 37 + 4 = 41 in the V3 layout and 48 + 2 = 50
  // in the V2 layout.
  const std::string v3_ext = ToString(MakeUdtV3(Media("xy", "EXTN")));
  const std::string v2_ext = ToString(MakeUdtV2(Media("xyz", "EX")));
  ASSERT_EQ(v3_min.size(), 38u);
  ASSERT_EQ(v2_min.size(), 49u);
  const uint64_t tiny = 0x0102030405060708ULL;

  // In the wrapping case 0xFFFFFFFF + 1 is 0 in 32 bits, and the 10 bytes of overhead then match
  // the datagram's size, so a 32-bit sum would accept it. Literals with zero bytes carry an
  // explicit length, or they would end at the first zero. Byte 2 is the low half of the big-endian
  // length field: 39 becomes 40 for V3, and 50 becomes 51 for V2.
  const std::vector<Case> cases = {
      {"empty", "", kUdpPacketUnknown, kKeptLength, kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"four bytes", std::string("{\0\0\0", 4), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
      {"smallest frame", Frame(0, 0, ""), kUdpPacketSignalFrame, 0, 9, kKeptTinyId,
       kKeptStreamType},
      {"frame with head and body", Frame(2, 3, "hhbbb"), kUdpPacketSignalFrame, 3, 11, kKeptTinyId,
       kKeptStreamType},
      {"frame lengths one over", Frame(2, 4, "hhbbb"), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
      {"frame lengths one under", Frame(2, 2, "hhbbb"), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
      {"frame wrong last byte", Frame(2, 3, "hhbbb", ']'), kUdpPacketUnknown, kKeptLength,
       kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"frame lengths wrap 32 bits", Frame(0xFFFFFFFFu, 1, ""), kUdpPacketUnknown, kKeptLength,
       kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"frame of nine bytes", std::string("{\0\0\0\0\0\0\0}", 9), kUdpPacketUnknown, kKeptLength,
       kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"v3 without body", v3_min, kUdpPacketUnknown, kKeptLength, kKeptOffset, kKeptTinyId,
       kKeptStreamType},
      {"v3 one body byte", v3_one, kUdpPacketUdtV3, 1, 37, tiny, 7},
      {"v3 with extension", v3_ext, kUdpPacketUdtV3, 2, 41, tiny, 7},
      {"v3 length field off by one", WithByte(v3_one, 2, 40), kUdpPacketUnknown, kKeptLength,
       kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"v3 wrong etx", WithByte(v3_one, 38, 0x03), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
      {"v3 extension past the end", WithByte(WithByte(v3_one, 29, '\xFF'), 30, '\xFF'),
       kUdpPacketUnknown, kKeptLength, kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"v2 without body", v2_min, kUdpPacketUnknown, kKeptLength, kKeptOffset, kKeptTinyId,
       kKeptStreamType},
      {"v2 one body byte", v2_one, kUdpPacketUdtV2, 1, 48, tiny, 7},
      {"v2 with extension", v2_ext, kUdpPacketUdtV2, 3, 50, tiny, 7},
      {"v2 length field off by one", WithByte(v2_one, 2, 51), kUdpPacketUnknown, kKeptLength,
       kKeptOffset, kKeptTinyId, kKeptStreamType},
      {"v2 with v3 etx", WithByte(v2_one, 49, 0x08), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
      {"unknown first byte", WithByte(v3_one, 0, 0x05), kUdpPacketUnknown, kKeptLength, kKeptOffset,
       kKeptTinyId, kKeptStreamType},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t body_length = kKeptLength;
    uint32_t body_offset = kKeptOffset;
    uint64_t tiny_id = kKeptTinyId;
    uint32_t stream_type = kKeptStreamType;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // A copy of exactly the datagram's bytes, so that ASan sees any read past
    // its end.
    std::vector<uint8_t> exact(data, data + c.bytes.size());
    // The empty case passes a null pointer with size 0, so the size has to be looked at before the
    // data.
    EXPECT_EQ(ParseUdpPacket(exact.empty() ? nullptr : exact.data(), exact.size(), &body_length,
                             &body_offset, &tiny_id, &stream_type),
              c.kind);
    EXPECT_EQ(body_length, c.body_length);
    EXPECT_EQ(body_offset, c.body_offset);
    EXPECT_EQ(tiny_id, c.tiny_id);
    EXPECT_EQ(stream_type, c.stream_type);
  }
}

TEST(PackSignalFrameTest, WritesBraceLengthsHeadBodyBrace) {
  uint8_t head_bytes[16] = {0x08, 0x01, 0x10};
  uint8_t body_bytes[16] = {0xAA, 0xBB};
  // Both buffers have room for 16 bytes but hold 3 and 2, so a frame sized by capacity would fail.
  // The right one has 1 + 4 + 4 + 3 + 2 + 1 = 15 bytes.
  PbBuffer head{head_bytes, sizeof(head_bytes), 3};
  PbBuffer body{body_bytes, sizeof(body_bytes), 2};
  ZoCopyOnWriteBuffer packet(6144);

  EXPECT_EQ(packSignalFrame(head, body, packet), 0);
  const std::string expected =
      std::string("{") + Be32(3) + Be32(2) + "\x08\x01\x10" + "\xAA\xBB" + "}";
  EXPECT_EQ(ToString(packet), expected);
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  // The body follows 9 fixed bytes and 3 head bytes, hence offset 12.
  EXPECT_EQ(ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr),
            kUdpPacketSignalFrame);
  EXPECT_EQ(body_offset, 12u);

  // Empty parts write nothing; the buffer shrinks to the new frame.
  PbBuffer none{head_bytes, sizeof(head_bytes), 0};
  EXPECT_EQ(packSignalFrame(none, none, packet), 0);
  EXPECT_EQ(ToString(packet), std::string("{") + Be32(0) + Be32(0) + "}");
}

}  // namespace
}  // namespace zomirel
