/*
 * Checks the packet layout byte by byte and the ways a packet is refused. Requests are encoded by
 * the codec, then taken apart with the cipher function directly, so the codec's own reader does
 * not vouch for its writer. Replies are built by hand in MakeReply, because the codec only reads
 * them, and are then damaged one field at a time.
 */
#include "basic/module/ZoCSSOPacketCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_csso_packet_codec_test {

// A key for tests only; the real one comes from the service configuration.
constexpr const char* kTestKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

ZoCSSOPacketCodec::Key TestKey() {
  ZoCSSOPacketCodec::Key key{};
  EXPECT_TRUE(ZoCSSOPacketCodec::KeyFromHex(kTestKeyHex, &key));
  return key;
}

// The record as the key-point module fills it.
SSORequestInfo ModuleRecord(uint32_t seq, uint32_t app_id, const std::string& body) {
  SSORequestInfo info;
  info.outer_kind = 2000;
  info.outer_flag = 2;
  info.outer_tag = 30;
  info.seq = seq;
  info.app_id = app_id;
  // Puts the application id in the first four of the 16 bytes and leaves the other twelve zero.
  ZoCByteStream::PutUInt32BE(info.field16.data(), app_id);
  info.head2 = "AVQualityReportSvc.C2S";
  // Has to be set by hand, since the encoder computes the head length from this field before
  // writing the string. The body length may stay 0, as it plays no part in that sum.
  info.head2_length = 22;
  info.body = body;
  return info;
}

std::vector<uint8_t> Bytes(const ZoCByteStream& s) {
  return std::vector<uint8_t>(s.Data(), s.Data() + s.Length());
}

// A buffer the size of the cipher text is enough, since the plain text is shorter: 288 bytes give
// back 276 in the first layout test. EXPECT is used because gtest's ASSERT macros need a function
// returning void.
std::vector<uint8_t> Decrypt(const uint8_t* cipher, uint32_t length, const ZoCSSOPacketCodec::Key& key) {
  std::vector<uint8_t> plain(length);
  uint32_t plain_length = length;
  EXPECT_TRUE(zof_tea16_decrypt(cipher, length, key.data(), plain.data(), &plain_length));
  plain.resize(plain_length);
  return plain;
}

TEST(ZoCSSOPacketCodecTest, KeyFromHexAcceptsOnly32HexDigits) {
  ZoCSSOPacketCodec::Key key{};
  // Mixes upper-case and lower-case digits, so both ranges are covered.
  ASSERT_TRUE(ZoCSSOPacketCodec::KeyFromHex("000102030405060708090A0B0c0d0e0f", &key));
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(i, key[i]);
  // Empty, too short and too long strings fail on size; the last two have 32 characters and fail
  // on a single one, a "g" at the very end and a space in the middle.
  for (const char* bad : {"", "0001", "000102030405060708090a0b0c0d0e0f00",
                          "000102030405060708090a0b0c0d0e0g", "00010203 405060708090a0b0c0d0e0f"}) {
    ZoCSSOPacketCodec::Key untouched{};
    // A marker byte that must survive, showing that a refused string leaves the caller's key
    // alone.
    untouched[0] = 0x77;
    EXPECT_FALSE(ZoCSSOPacketCodec::KeyFromHex(bad, &untouched)) << bad;
    EXPECT_EQ(0x77, untouched[0]) << bad;
  }
}

// Follows the sizes through: the inner head is 50 + 22 = 72 bytes, the body with its prefix 204,
// together 276. These encipher to 288, and the 18-byte outer head brings the packet to 306.
TEST(ZoCSSOPacketCodecTest, RequestWithAn200ByteEnvelopeLaysOutAsSpecified) {
  const ZoCSSOPacketCodec::Key key = TestKey();
  ZoCSSOPacketCodec codec(key);
  std::string envelope(200, '\0');
  for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>(i);
  SSORequestInfo info = ModuleRecord(0x01020304, 0, envelope);

  ZoCByteStream out;
  ASSERT_EQ(0, codec.EncodeRequest(info, out));
  const std::vector<uint8_t> packet = Bytes(out);
  ASSERT_EQ(306u, packet.size());
  // Total 0x132 = 306, kind 0x7D0 = 2000, flag 2, the empty field's prefix 4, tag 0x1E = 30, and
  // prefix 4 for an empty outer text.
  const std::vector<uint8_t> head = {0x00, 0x00, 0x01, 0x32, 0x00, 0x00, 0x07, 0xD0, 0x02,
                                     0x00, 0x00, 0x00, 0x04, 0x1E, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(head, std::vector<uint8_t>(packet.begin(), packet.begin() + 18));

  const std::vector<uint8_t> plain = Decrypt(packet.data() + 18, 288, key);
  ASSERT_EQ(276u, plain.size());
  // The head length counts itself, so it is also the offset at which the body prefix starts, read
  // further down at 72.
  EXPECT_EQ(72u, ZoCByteStream::GetUInt32BE(&plain[0]));
  EXPECT_EQ(0x01020304u, ZoCByteStream::GetUInt32BE(&plain[4]));
  EXPECT_EQ(0u, ZoCByteStream::GetUInt32BE(&plain[8]));
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(&plain[12], &plain[28]));
  EXPECT_EQ(4u, ZoCByteStream::GetUInt32BE(&plain[28]));
  // 22 characters and the prefix's own four bytes. The text fills offsets 36 to 57, so the next
  // prefix is at 58.
  EXPECT_EQ(26u, ZoCByteStream::GetUInt32BE(&plain[32]));
  EXPECT_EQ("AVQualityReportSvc.C2S", std::string(reinterpret_cast<const char*>(&plain[36]), 22));
  // The third, fourth and fifth head strings are empty, leaving only their prefixes.
  for (uint32_t at : {58u, 62u, 66u}) EXPECT_EQ(4u, ZoCByteStream::GetUInt32BE(&plain[at])) << at;
  // The sixth string has a 16-bit prefix, so empty reads as 2 and not 4.
  EXPECT_EQ(2u, ZoCByteStream::GetUInt16BE(&plain[70]));
  EXPECT_EQ(204u, ZoCByteStream::GetUInt32BE(&plain[72]));
  EXPECT_EQ(envelope, std::string(reinterpret_cast<const char*>(&plain[76]), 200));

  // ModuleRecord left this at 0; the encoder filled it in while writing the body.
  EXPECT_EQ(200u, info.body_length);
  EXPECT_EQ(22u, info.head2_length);
}

TEST(ZoCSSOPacketCodecTest, RequestCarriesOuterTextAndAppIdField) {
  const ZoCSSOPacketCodec::Key key = TestKey();
  ZoCSSOPacketCodec codec(key);
  SSORequestInfo info = ModuleRecord(7, 1400012345, "xyz");
  info.outer_text = "abc";
  info.outer_text_length = 3;

  ZoCByteStream out;
  out.WriteUInt8(0xAA);  // appends after what is there
  ASSERT_EQ(0, codec.EncodeRequest(info, out));
  const std::vector<uint8_t> packet = Bytes(out);
  ASSERT_EQ(0xAA, packet[0]);
  const uint8_t* p = packet.data() + 1;
  const uint32_t total = ZoCByteStream::GetUInt32BE(p);
  // The total covers this packet alone, not the byte that was already in the stream.
  EXPECT_EQ(packet.size() - 1, total);
  // The text prefix takes the last four of the 18 head bytes, hence offset 14; three characters
  // make it 7.
  EXPECT_EQ(7u, ZoCByteStream::GetUInt32BE(p + 14));
  EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(p + 18), 3));
  // The cipher text starts after the 18 head bytes and the three of "abc".
  const std::vector<uint8_t> plain = Decrypt(p + 21, total - 21, key);
  // Inner head 72, body prefix 4 and three body bytes.
  ASSERT_EQ(79u, plain.size());
  EXPECT_EQ(1400012345u, ZoCByteStream::GetUInt32BE(&plain[8]));
  // The same id again, at the start of the 16-byte field.
  EXPECT_EQ(1400012345u, ZoCByteStream::GetUInt32BE(&plain[12]));
}

TEST(ZoCSSOPacketCodecTest, RequestRefusesRecordsItCannotWriteFaithfully) {
  ZoCSSOPacketCodec codec(TestKey());
  test::LogCapture log;

  SSORequestInfo overlong = ModuleRecord(1, 0, "b");
  overlong.outer_text = "ab";
  overlong.outer_text_length = 40;
  SSORequestInfo big_head6 = ModuleRecord(1, 0, "b");
  // 65534 bytes plus the two of the prefix make 65536, one more than 16 bits hold.
  big_head6.head6.assign(0xFFFE, 'h');

  for (SSORequestInfo* info : {&overlong, &big_head6}) {
    ZoCByteStream out;
    EXPECT_EQ(-1, codec.EncodeRequest(*info, out));
    // A refusal must leave the output stream empty, not half written.
    EXPECT_EQ(0u, out.Length());
  }
  EXPECT_TRUE(log.Contains("outer text length 40 exceeds its text"));
}

// A reply as the service would send it: outer head, cipher text of the inner
// plaintext, and four trailing bytes the reader leaves alone.
std::vector<uint8_t> MakeReply(const ZoCSSOPacketCodec::Key& key, const std::string& outer_text,
                               const std::string& body) {
  ZoCByteStream plain;
  plain.WriteUInt32BE(11);
  plain.WriteUInt32BE(22);
  plain.WriteUInt32BE(33);
  // The empty middle string checks that a bare prefix of 4 does not shift the fields behind it.
  for (const std::string& text : {std::string("one"), std::string(""), std::string("three")}) {
    plain.WriteUInt32BE(static_cast<uint32_t>(text.size() + 4));
    plain.WriteBytes(text.data(), static_cast<uint32_t>(text.size()));
  }
  plain.WriteUInt32BE(44);
  plain.WriteUInt32BE(static_cast<uint32_t>(body.size() + 4));
  plain.WriteBytes(body.data(), static_cast<uint32_t>(body.size()));

  std::vector<uint8_t> cipher(plain.Length() + 17);
  uint32_t cipher_length = static_cast<uint32_t>(cipher.size());
  zof_tea16_encrypt(plain.Data(), plain.Length(), key.data(), cipher.data(), &cipher_length);

  ZoCByteStream packet;
  // Counts what follows it: ten bytes of head (the text prefix among them),
  // the outer text, the cipher text and the trailer.
  const uint32_t total = 10 + static_cast<uint32_t>(outer_text.size()) + cipher_length + 4;
  // Written without counting its own four bytes, as the decoder expects of a reply.
  packet.WriteUInt32BE(total);
  packet.WriteUInt32BE(2001);
  packet.WriteUInt8(5);
  packet.WriteUInt8(6);
  packet.WriteUInt32BE(static_cast<uint32_t>(outer_text.size() + 4));
  packet.WriteBytes(outer_text.data(), static_cast<uint32_t>(outer_text.size()));
  packet.WriteBytes(cipher.data(), cipher_length);
  packet.WriteUInt32BE(0xDEADBEEF);
  return Bytes(packet);
}

TEST(ZoCSSOPacketCodecTest, ResponseDecodesEveryField) {
  const ZoCSSOPacketCodec::Key key = TestKey();
  ZoCSSOPacketCodec codec(key);
  const std::vector<uint8_t> reply = MakeReply(key, "tx", "reply body");

  ZoCByteStream in(reply.data(), static_cast<uint32_t>(reply.size()));
  SSOResponseInfo info;
  ZoCByteStream body;
  ASSERT_EQ(0, codec.DecodeResponse(in, info, body));
  // The whole packet less the total-length field.
  EXPECT_EQ(reply.size() - 4, info.total_length);
  EXPECT_EQ(2001u, info.outer_value);
  EXPECT_EQ(5, info.outer_byte1);
  EXPECT_EQ(6, info.outer_byte2);
  EXPECT_EQ("tx", info.outer_text);
  EXPECT_EQ(11u, info.inner_value1);
  EXPECT_EQ(22u, info.inner_value2);
  EXPECT_EQ(33u, info.inner_value3);
  EXPECT_EQ("one", info.text1);
  EXPECT_EQ("", info.text2);
  // Length fields in the result hold the raw prefix, so an empty text shows 4 and the ten-byte
  // body further down shows 14.
  EXPECT_EQ(4u, info.text2_length);
  EXPECT_EQ("three", info.text3);
  EXPECT_EQ(44u, info.inner_value4);
  EXPECT_EQ(14u, info.body_length);
  EXPECT_EQ("reply body", std::string(reinterpret_cast<const char*>(body.Data()), body.Length()));
}

TEST(ZoCSSOPacketCodecTest, ResponseRejectsBrokenPackets) {
  const ZoCSSOPacketCodec::Key key = TestKey();
  ZoCSSOPacketCodec codec(key);
  const std::vector<uint8_t> good = MakeReply(key, "tx", "reply body");

  std::vector<uint8_t> wrong_total = good;
  // Flips the lowest bit of the total's last byte, moving it by one.
  wrong_total[3] ^= 0x01;
  std::vector<uint8_t> text_too_long = good;
  // Offset 10 is the outer text prefix, after the total 4, the value 4 and two single bytes.
  ZoCByteStream::PutUInt32BE(&text_too_long[10], static_cast<uint32_t>(good.size()));
  std::vector<uint8_t> text_prefix_below_4 = good;
  ZoCByteStream::PutUInt32BE(&text_prefix_below_4[10], 2);
  std::vector<uint8_t> other_key = MakeReply(ZoCSSOPacketCodec::Key{}, "tx", "reply body");

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"13 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 13)},
      {"total length off by one", wrong_total},
      {"outer text beyond the packet", text_too_long},
      {"outer text prefix below its own size", text_prefix_below_4},
      {"enciphered under another key", other_key},
  };
  for (const Case& c : cases) {
    ZoCByteStream in(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    SSOResponseInfo info;
    ZoCByteStream body;
    // The decoder prints to stdout only when deciphering fails, so the captured text tells at
    // which stage a packet was turned down.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, codec.DecodeResponse(in, info, body)) << c.what;
    const std::string printed = testing::internal::GetCapturedStdout();
    // No rejected packet may leave anything in the body stream.
    EXPECT_EQ(0u, body.Length()) << c.what;
    if (std::string(c.what) == "enciphered under another key") {
      EXPECT_NE(std::string::npos, printed.find("zof_tea16_decrypt failed! ret [0]")) << printed;
    } else {
      EXPECT_EQ("", printed) << c.what << ": rejected only after deciphering";
    }
  }
}

}  // namespace
}  // namespace zomirel
