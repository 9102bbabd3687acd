/*
 * Exercises the audio header writer and reader with packets given byte by byte, so a change in the
 * wire layout shows up as a failed comparison. Most cases go one of two ways: a description is
 * written with Begin, AppendPayload and Finish and parsed back, or a hand-made packet is fed
 * straight to Parse and walked with NextPayload until it returns 1 or an error. MediaDesc and
 * Write supply the common version 3 packet. The size functions are compared with the lengths
 * really written, so writer and size arithmetic have to change together.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel::audio {
namespace ulvo_audio_header_test {

using Bytes = std::vector<uint8_t>;

// Flags 0xBF set every version 3 bit except the one-byte prefix 0x40, so one packet holds the
// extension, all the optional fields and two-byte payload prefixes. Several tests change single
// fields of this description, and their expected lengths rest on these flags.
UlvoAudioHeaderDesc MediaDesc() {
  UlvoAudioHeaderDesc d;
  d.flags = 0xBF;
  d.subtype = 0;
  d.timestamp = 0x01020304;
  d.channels = 1;
  d.rate_code = 7;
  d.codec = 14;
  d.frame_code = 1;
  d.seq = 7;
  d.has_energy = 1;
  d.energy = 1234;
  return d;
}

// Runs the required order Begin, one AppendPayload per entry, Finish, and cuts the buffer to the
// length Finish reports, so that the size of the returned vector is the packet size.
Bytes Write(const UlvoAudioHeaderDesc& d, const std::vector<Bytes>& payloads) {
  Bytes buf(2080);
  UlvoAudioHeaderWriter w;
  EXPECT_EQ(w.Begin(d, buf.data(), static_cast<int32_t>(buf.size())), 0);
  for (const auto& p : payloads) EXPECT_EQ(w.AppendPayload(p.data(), static_cast<int32_t>(p.size())), 0);
  int32_t len = -1;
  EXPECT_EQ(w.Finish(&len), 0);
  buf.resize(static_cast<size_t>(len));
  return buf;
}

TEST(UlvoAudioHeaderTest, MediaPacketByteForByte) {
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  const Bytes pkt = Write(MediaDesc(), {payload});
  // In order: subtype 0, version 3, flags; extension code 0x01 for a 4-byte block; frame code 1;
  // 0x7E, which is rate code 7 and codec 14; sequence number 7; the timestamp; the zero
  // flag01_value; the energy TLV 0x1001 with 0x04D2 = 1234; prefix 3, the payload and a zero
  // terminator. The extension's length code stands before the optional fields but its block after
  // them. The sum is 3+1+1+1+2+4+4+4+2+3+2 = 27 bytes.
  const Bytes expect = {0x00, 0x03, 0xBF, 0x01, 0x01, 0x7E, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                        0x00, 0x00, 0x10, 0x01, 0x04, 0xD2, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00};
  EXPECT_EQ(pkt, expect);
  EXPECT_EQ(UlvoAudioHeaderSize(MediaDesc(), 1, 3), static_cast<int32_t>(pkt.size()));

  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(pkt.data(), static_cast<int32_t>(pkt.size()), &r), 0);
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.subtype, 0);
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.rate_code, 7);
  EXPECT_EQ(r.codec, 14);
  EXPECT_EQ(r.frame_code, 1);
  EXPECT_EQ(r.seq, 7);
  EXPECT_EQ(r.timestamp, 0x01020304u);
  EXPECT_EQ(r.flag01_value, 0u);
  EXPECT_EQ(r.energy, 1234);
  EXPECT_TRUE(IsUlvoMediaPacket(r));
  EXPECT_EQ(UlvoCountPayloads(r), 1);
  const uint8_t* p = nullptr;
  int32_t n = 0;
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(Bytes(p, p + n), payload);
  EXPECT_EQ(r.NextPayload(&p, &n), 1);
}

TEST(UlvoAudioHeaderTest, EndOfStreamPacketIs28BytesWithControlValue1) {
  Bytes buf(2080);
  int32_t len = 0;
  ASSERT_EQ(UlvoAudioHeaderWriter::WriteEosPacket(MediaDesc(), buf.data(), 2080, &len), 0);
  // One byte more than the 27-byte media packet above, since a 4-byte control value takes the
  // place of the 3-byte payload.
  EXPECT_EQ(len, 28);
  EXPECT_EQ(UlvoAudioHeaderSize(MediaDesc(), 1, 4), 28);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(buf.data(), len, &r), 0);
  EXPECT_EQ(r.subtype, 1);
  EXPECT_EQ(r.control_value, 1u);
  EXPECT_TRUE(IsUlvoEosPacket(r));
  EXPECT_FALSE(IsUlvoMediaPacket(r));
  const uint8_t* p;
  int32_t n;
  ASSERT_EQ(r.NextPayload(&p, &n), 0);  // the control value is the first payload
  EXPECT_EQ(n, 4);
  EXPECT_EQ(p[3], 1);
}

TEST(UlvoAudioHeaderTest, ExtensionLengthCodes) {
  // Writer: one 0x8002 entry with energy is 15 bytes (0x7F); adding 0x8003 makes 20 (FF 11).
  UlvoAudioHeaderDesc d = MediaDesc();
  // The energy TLV takes 4 bytes and the 0x8002 TLV 2 type bytes, 1 length byte and 8 data bytes,
  // 15 in all. The 0x8003 TLV is left out as long as its first 16-bit entry is zero; setting
  // tlv8003_data[1] below adds 2+1+2 = 5 bytes.
  d.tlv_entry_count = 1;
  for (int i = 0; i < 8; ++i) d.tlv8002_data[i] = static_cast<uint8_t>(i + 1);
  Bytes pkt = Write(d, {{1}});
  EXPECT_EQ(pkt[3], 0x7F);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(pkt.data(), static_cast<int32_t>(pkt.size()), &r), 0);
  EXPECT_EQ(r.tlv_entry_count, 1);
  EXPECT_EQ(r.tlv8002_data[7], 8);
  EXPECT_EQ(r.energy, 1234);

  d.tlv8003_data[1] = 0x55;
  pkt = Write(d, {{1}});
  EXPECT_EQ(pkt[3], 0xFF);
  EXPECT_EQ(pkt[4], 0x11);
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(pkt.data(), static_cast<int32_t>(pkt.size()), &r), 0);
  EXPECT_EQ(r.tlv8003_data[1], 0x55);
  EXPECT_EQ(UlvoAudioHeaderSize(d, 1, 1), static_cast<int32_t>(pkt.size()));

  // Reader: 16 as FF 10 and 30 as FF 7F, blocks of unknown TLVs each skipped by its own size.
  struct Case {
    Bytes code;
    Bytes block;
  };
  // The byte after 0xFF has its own scale: 0x7F alone meant 15 bytes above, while FF 7F means 30.
  // The trailing 0x5A is found as the payload only if the block is skipped to its exact end.
  const std::vector<Case> cases = {
      // 0x0000: fixed, 3 bytes; 0x8100: 1-byte length 10 -> 13 bytes; 16 in all.
      {{0xFF, 0x10}, {0x00, 0x00, 1, 0x81, 0x00, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // 0x9000: 2-byte length 26 -> 30 bytes.
      {{0xFF, 0x7F}, [] {
         Bytes b = {0x90, 0x00, 0x00, 26};
         b.resize(30, 0x11);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    Bytes p = {0x00, 0x03, 0x80};
    p.insert(p.end(), c.code.begin(), c.code.end());
    p.insert(p.end(), c.block.begin(), c.block.end());
    p.push_back(0x5A);
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(p.data(), static_cast<int32_t>(p.size()), &r), 0);
    const uint8_t* out;
    int32_t n;
    ASSERT_EQ(r.NextPayload(&out, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], 0x5A);
  }
}

TEST(UlvoAudioHeaderTest, CodeChecks) {
  struct Case {
    uint8_t flags;
    Bytes fields;
    int32_t result;
  };
  // Each row carries only the fields its flags announce, and a header with no payload behind it
  // still parses with 0. In the row with flags 0x30 both bytes are bad, and -3 wins over -2
  // because the frame code comes before the codec byte and is checked first.
  const std::vector<Case> cases = {
      {0x10, {0x6E}, 0},   // rate code 6 (32 kHz)
      {0x10, {0x5E}, -2},  // rate code 5
      {0x10, {0x1E}, -2},  // rate code 1
      {0x10, {0x7F}, -2},  // codec 15
      {0x20, {0x00}, -3},  // frame code 0
      {0x20, {0x06}, -3},  // frame code 6
      {0x20, {0x05}, 0},   // frame code 5 accepted
      {0x30, {0x06, 0x5E}, -3},
      {0x04, {0x01}, -2},  // sequence number cut short
  };
  for (const auto& c : cases) {
    Bytes p = {0x00, 0x03, c.flags};
    p.insert(p.end(), c.fields.begin(), c.fields.end());
    UlvoAudioHeaderReader r;
    EXPECT_EQ(UlvoAudioHeaderReader::Parse(p.data(), static_cast<int32_t>(p.size()), &r), c.result)
        << "flags " << int(c.flags);
    EXPECT_EQ(r.result, c.result);
  }
  Bytes ok = {0x00, 0x03, 0x10, 0x6E, 9};
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(ok.data(), 5, &r), 0);
  EXPECT_EQ(UlvoRateCodeToHz(r.rate_code), 32000);
  EXPECT_EQ(r.frame_code, 1);  // default table

  // The reader still holds the successful parse above, so the null payload shows that a rejected
  // packet leaves no pointer from an earlier one.
  const Bytes v4 = {0x00, 0x04, 0x00, 1, 2, 3};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(v4.data(), 6, &r), -3);
  EXPECT_EQ(r.payload, nullptr);
  const Bytes sub6 = {0x60, 0x03, 0x00, 1};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(sub6.data(), 4, &r), -2);
  const Bytes two = {0x00, 0x03};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(two.data(), 2, &r), -2);
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(nullptr, 0, &r), 0);
  EXPECT_EQ(r.payload, nullptr);
  // Null output pointers are accepted here because nothing is handed out when the list is empty.
  EXPECT_EQ(r.NextPayload(nullptr, nullptr), 1);
}

TEST(UlvoAudioHeaderTest, MalformedExtensionKeepsTheRestOfTheHeader) {
  // Extension of 4 bytes holding a TLV that claims a 10-byte value.
  const Bytes p = {0x00, 0x03, 0x84, 0x01, 0x00, 0x09, 0x80, 0x02, 10, 0, 0xAB};
  UlvoAudioHeaderReader r;
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(p.data(), static_cast<int32_t>(p.size()), &r), -6);
  EXPECT_EQ(r.seq, 9);
  EXPECT_EQ(r.NextPayload(nullptr, nullptr), -6);
  // Extension length running off the end.
  const Bytes q = {0x00, 0x03, 0x80, 0xFF};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(q.data(), 4, &r), -2);
}

TEST(UlvoAudioHeaderTest, PayloadListBounds) {
  // The prefix claims 5 bytes and 2 follow. Parse accepts this, as a media packet's payload
  // lengths are checked only when NextPayload reaches them; the error then empties the payload
  // area.
  const Bytes past = {0x00, 0x03, 0x08, 0x00, 0x05, 1, 2};
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(past.data(), 7, &r), 0);
  const uint8_t* p;
  int32_t n;
  EXPECT_EQ(r.NextPayload(&p, &n), -2);
  EXPECT_EQ(r.payload_len, 0);

  // One-byte prefixes give payloads {1, 2} and {3}. The zero prefix ends the list, so 0xEE is
  // never handed out, and counting the payloads first does not move the reader.
  const Bytes two = {0x00, 0x03, 0x40, 2, 1, 2, 1, 3, 0, 0xEE};
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(two.data(), 10, &r), 0);
  EXPECT_EQ(UlvoCountPayloads(r), 2);
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(r.NextPayload(&p, &n), 1);  // zero length terminates

  // Writer: a one-byte prefix cannot carry 256 bytes, and no room is -1.
  Bytes buf(600);
  UlvoAudioHeaderDesc d;
  d.flags = 0x40;
  UlvoAudioHeaderWriter w;
  ASSERT_EQ(w.Begin(d, buf.data(), 600), 0);
  Bytes big(256, 1);
  // The packet would fit, with 3+1+256 = 260 of 600 bytes, so the refusal comes from the prefix,
  // whose largest value is 255.
  EXPECT_EQ(w.AppendPayload(big.data(), 256), -1);
  EXPECT_EQ(w.status, -1);
  UlvoAudioHeaderWriter small;
  d.flags = 0x08;
  // After the 3 fixed bytes 5 remain, one short of the 2-byte prefix and 4 data bytes. The 2-byte
  // terminator would still fit, so the -1 from Finish is the status kept from the failed append.
  ASSERT_EQ(small.Begin(d, buf.data(), 8), 0);
  EXPECT_EQ(small.AppendPayload(big.data(), 4), -1);
  int32_t len = 9;
  EXPECT_EQ(small.Finish(&len), -1);

  // Control packet whose payload is shorter than a control value.
  const Bytes ctl = {0x10, 0x03, 0x08, 0x00, 0x03, 0, 0, 1};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(ctl.data(), 8, &r), -4);
  EXPECT_EQ(r.control_value, 0u);
}

TEST(UlvoAudioHeaderTest, OlderVersions) {
  UlvoAudioHeaderReader r;
  const uint8_t* p;
  int32_t n;
  // Version 0 media: word 0x0102, timestamp, payload.
  const Bytes v0 = {0x00, 0x00, 0x01, 0x02, 0, 0, 0x10, 0x00, 0xAA, 0xBB};
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(v0.data(), 10, &r), 0);
  EXPECT_EQ(r.flags, 0x9E);
  EXPECT_EQ(r.flag01_value, 0x0102u);
  EXPECT_EQ(r.timestamp, 0x1000u);
  EXPECT_EQ(r.frame_code, 1);
  EXPECT_EQ(r.seq, 0);
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(n, 2);
  const Bytes v0short = {0x00, 0x00, 1, 2, 3, 4, 5};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(v0short.data(), 7, &r), -2);

  // Version 1 control: control length 6, value 1, a 2-byte payload, then a
  // 4-byte-prefixed payload.
  const Bytes v1 = {0x10, 0x01, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0, 1,
                    0xC1, 0xC2, 0, 0, 0, 1, 0xD1};
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(v1.data(), static_cast<int32_t>(v1.size()), &r), 0);
  EXPECT_EQ(r.control_value, 1u);
  EXPECT_EQ(r.control_length, 6u);
  EXPECT_TRUE(IsUlvoEosPacket(r));
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(p[0], 0xC1);
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p[0], 0xD1);
  EXPECT_EQ(r.NextPayload(&p, &n), 1);
  // A control length beyond the packet.
  Bytes bad = v1;
  // Byte 13 is the low byte of the control length, which becomes 200 while only 11 bytes follow
  // it.
  bad[13] = 200;
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(bad.data(), static_cast<int32_t>(bad.size()), &r), -4);
  const Bytes v1fec = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(v1fec.data(), 10, &r), -2);

  // Version 2 written and read back: word, 4-byte timestamp, codec byte,
  // frame code, two-byte prefixes.
  UlvoAudioHeaderDesc d;
  d.flags = 0x80 | 0x10 | 0x08 | 0x04 | 0x02 | 0x40 | 0x20;
  d.flag01_value = 0xDEADBEEF;
  d.timestamp = 0x11223344;
  d.channels = 2;
  d.rate_code = 2;
  d.codec = 14;
  d.frame_code = 2;
  Bytes buf(64);
  UlvoAudioHeaderWriter w;
  ASSERT_EQ(w.BeginV2(d, buf.data(), 64), 0);
  const Bytes pay = {7, 8, 9};
  ASSERT_EQ(w.AppendPayload(pay.data(), 3), 0);
  int32_t len = 0;
  ASSERT_EQ(w.Finish(&len), 0);
  EXPECT_EQ(len, UlvoAudioHeaderSizeV2(d, 1, 3));
  EXPECT_EQ(buf[1], 2);
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(buf.data(), len, &r), 0);
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.flag01_value, 0xDEADBEEFu);
  EXPECT_EQ(r.timestamp, 0x11223344u);
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.rate_code, 2);
  EXPECT_EQ(r.frame_code, 2);
  ASSERT_EQ(r.NextPayload(&p, &n), 0);
  EXPECT_EQ(Bytes(p, p + n), pay);
  EXPECT_EQ(r.NextPayload(&p, &n), 1);
  // Version 2 end of stream drops the codec byte and frame code.
  ASSERT_EQ(UlvoAudioHeaderWriter::WriteEosPacketV2(d, buf.data(), 64, &len), 0);
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(buf.data(), len, &r), 0);
  EXPECT_TRUE(IsUlvoEosPacket(r));
  EXPECT_EQ(r.codec, 0);
  EXPECT_EQ(r.frame_code, 1);
  // Fixed part, word, timestamp, length prefix, control value and terminator make 19 bytes. The
  // frame code 1 read above is the reader's default, not the 2 of the description.
  EXPECT_EQ(len, 3 + 4 + 4 + 2 + 4 + 2);
}

TEST(UlvoAudioHeaderTest, EveryTruncationParsesWithinBounds) {
  // Two 0x8002 entries and two 0x8003 entries with the energy give 4+19+7 = 30 extension bytes, so
  // the cuts also fall inside a two-byte length code and inside each kind of TLV.
  UlvoAudioHeaderDesc d = MediaDesc();
  d.tlv_entry_count = 2;
  d.tlv8003_data[0] = 1;
  const Bytes pkt = Write(d, {{1, 2, 3}, {4, 5}});
  for (size_t cut = 0; cut <= pkt.size(); ++cut) {
    Bytes copy(pkt.begin(), pkt.begin() + static_cast<long>(cut));  // exact-size heap block for ASan
    UlvoAudioHeaderReader r;
    // The result is ignored on purpose, since many cuts are errors. What counts is that any
    // payload handed out ends within the shortened packet.
    UlvoAudioHeaderReader::Parse(copy.empty() ? nullptr : copy.data(), static_cast<int32_t>(cut), &r);
    const uint8_t* p;
    int32_t n;
    for (int i = 0; i < 4 && r.NextPayload(&p, &n) == 0; ++i) {
      ASSERT_GE(n, 0);
      ASSERT_LE(p + n, copy.data() + copy.size());
    }
  }
}

TEST(UlvoAudioHeaderTest, TlvWriters) {
  Bytes buf(40, 0xEE);
  UlvoAudioHeaderDesc d;  // no flags: the TLVs go straight after the 3 fixed bytes
  UlvoAudioHeaderWriter w;
  ASSERT_EQ(w.Begin(d, buf.data(), 40), 0);
  EXPECT_EQ(w.AddTlv8(0x0001, 0xAB), 0);
  EXPECT_EQ(w.AddTlv16(0x1002, 0x1234), 0);
  EXPECT_EQ(w.AddTlv32(0x3003, 0xA1B2C3D4), 0);
  EXPECT_EQ(w.AddTlv64(0x3004, 0x0102030405060708ull), 0);
  const uint8_t bytes[3] = {9, 8, 7};
  EXPECT_EQ(w.AddTlvBytes16(0x9005, bytes, 3), 0);
  // The TLVs take 3+4+6+10+7 = 30 bytes after the 3 fixed ones, leaving 7 of 40. Only 0x9005
  // stores its length, in two bytes; the others hold just type and value.
  EXPECT_EQ(w.remaining, 7);
  const Bytes expect = {0x00, 0x03, 0x00, 0x00, 0x01, 0xAB, 0x10, 0x02, 0x12, 0x34, 0x30, 0x03, 0xA1,
                        0xB2, 0xC3, 0xD4, 0x30, 0x04, 1,    2,    3,    4,    5,    6,    7,    8,
                        0x90, 0x05, 0x00, 0x03, 9,    8,    7};
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 33), expect);
  // Each TLV is as long as the size function says.
  EXPECT_EQ(UlvoTlvSize(0x0001, 1), 3);
  EXPECT_EQ(UlvoTlvSize(0x3003, 4), 6);
  EXPECT_EQ(UlvoTlvSize(0x9005, 3), 7);
}

TEST(UlvoAudioHeaderTest, TlvWritersNeedRoom) {
  Bytes buf(40, 0);
  UlvoAudioHeaderDesc d;
  UlvoAudioHeaderWriter w;
  ASSERT_EQ(w.Begin(d, buf.data(), 19), 0);
  EXPECT_EQ(w.AddTlv64(0x3004, 1), 0);  // 10 of the 16 bytes left
  EXPECT_EQ(w.AddTlv32(0x3003, 1), 0);  // 6
  // The buffer is now exactly full, as 3+10+6 = 19. The failed call must leave those bytes as they
  // are, which the comparison below confirms.
  EXPECT_EQ(w.AddTlv8(0x0001, 1), -1);
  EXPECT_EQ(w.status, -1);
  const Bytes expect = {0x00, 0x03, 0x00, 0x30, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0x30, 0x03, 0, 0, 0, 1};
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 19), expect);

  // An energy TLV without room during Begin is -5 through Finish.
  UlvoAudioHeaderDesc e;
  e.flags = 0x80;
  e.has_energy = 1;
  e.energy = 5;
  UlvoAudioHeaderWriter small;
  // The fixed part and the extension code use 4 of 5 bytes, so the 4-byte energy TLV cannot fit.
  small.Begin(e, buf.data(), 5);
  EXPECT_EQ(small.status, -5);
  int32_t len = 0;
  EXPECT_EQ(small.Finish(&len), -5);
  // Not even the fixed part fits.
  UlvoAudioHeaderWriter tiny;
  // The fixed part and optional fields alone need 16 bytes. The writer stays unusable after this,
  // so the append fails as well.
  EXPECT_EQ(tiny.Begin(MediaDesc(), buf.data(), 10), -1);
  EXPECT_EQ(tiny.AppendPayload(buf.data(), 1), -1);
}

TEST(UlvoAudioHeaderTest, TickConversionsAndTlvSizes) {
  UlvoAudioHeaderReader r;
  r.rate_code = 7;
  // A tick is 100 ns: 960 samples at 48000 Hz are 20 ms, or 200000 ticks.
  EXPECT_EQ(UlvoSamplesToTicks(r, 960), 200000);
  r.rate_code = 2;
  EXPECT_EQ(UlvoSamplesToTicks(r, 320), 200000);
  r.rate_code = 4;
  EXPECT_EQ(UlvoSamplesToTicks(r, 480), 200000);
  EXPECT_EQ(UlvoTicksToSamples(7, 200000), 960);
  EXPECT_EQ(UlvoTicksToSamples(6, 200000), 640);
  EXPECT_EQ(UlvoTicksToSamples(0, 200000), 160);
  // Rate code 3 passes the ticks through unchanged, while code 9 below is converted as 8000 Hz,
  // giving 160.
  EXPECT_EQ(UlvoTicksToSamples(3, 1234), 1234);
  EXPECT_EQ(UlvoTicksToSamples(9, 200000), 160);
  EXPECT_EQ(UlvoFrameCodeToTicks(2), 400000);
  EXPECT_EQ(UlvoFrameCodeToTicks(3), 0);
  EXPECT_EQ(UlvoRateCodeToHz(4), 24000);
  EXPECT_EQ(UlvoRateCodeToHz(5), 0);
  // The type 0x1001 has a fixed 2-byte value, so the length argument 0 does not matter. 0x8002
  // adds a 1-byte length and 0x9000 a 2-byte one.
  EXPECT_EQ(UlvoTlvSize(0x1001, 0), 4);
  EXPECT_EQ(UlvoTlvSize(0x8002, 16), 19);
  EXPECT_EQ(UlvoTlvSize(0x9000, 16), 20);
  EXPECT_EQ(UlvoDefaultFrameCode(9, 3), 2);
  EXPECT_EQ(UlvoDefaultFrameCode(11, 7), 1);

  Bytes b = {0x00, 1};
  SetUlvoPacketSubtype(2, b.data());
  EXPECT_EQ(b[0], 0x20);
  SetUlvoPacketSubtype(2, nullptr);
}

}  // namespace
}  // namespace zomirel::audio
