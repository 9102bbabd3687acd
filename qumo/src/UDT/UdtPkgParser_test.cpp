/*
 * Feeds hand-written byte strings to the parser and compares result codes, fields and payload
 * pointers. The first tests take the packet head, control head, frame head and form 3 datagram
 * head one at a time, mostly at the exact sizes where a read starts to fail. The later ones build
 * whole media datagrams of both forms with MediaDatagramBytes, whose size field and extension can
 * be set to disagree with the buffer.
 */
#include "qumo/src/UDT/UdtPkgParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qumo/src/UDT/FecCodec.h"

namespace zomirel {
namespace udt_pkg_parser_test {

using Bytes = std::vector<uint8_t>;

TEST(UdtPkgParserTest, PacketHeadItemsAndPayload) {
  struct Case {
    const char* what;
    Bytes body;
    UdtPkgParser::Result result;
    uint8_t part_count;
    uint8_t part_index;
    uint8_t generator;
    uint32_t payload_length;
  };
  // Each body starts with index, raw count, FEC count, extension code, frame index and GOP index.
  // In the split case, code 12 announces two items: {4, 1, 3, 2} gives part 2 of 3 and {4, 4, 1,
  // 0} selects Cauchy, which leaves 0xAA and 0xBB as payload.
  const std::vector<Case> cases = {
      {"whole frame, Cauchy", {0, 1, 0, 11, 0, 0, 4, 4, 1, 0, 0xAA}, UdtPkgParser::kOk, 1, 0,
       FecCodec::kCauchy, 1},
      {"split part, Cauchy", {0, 1, 0, 12, 0, 0, 4, 1, 3, 2, 4, 4, 1, 0, 0xAA, 0xBB},
       UdtPkgParser::kOk, 3, 2, FecCodec::kCauchy, 2},
      {"generator value 2 is Vandermonde", {0, 1, 0, 11, 0, 0, 4, 4, 2, 0, 0xAA},
       UdtPkgParser::kOk, 1, 0, FecCodec::kVandermonde, 1},
      {"unknown item skipped", {0, 1, 0, 11, 0, 0, 5, 9, 1, 1, 1, 0xAA}, UdtPkgParser::kOk, 1, 0,
       FecCodec::kVandermonde, 1},
      {"code outside 10..20: no items", {0, 1, 0, 21, 0, 0, 4, 4, 1, 0}, UdtPkgParser::kOk, 1, 0,
       FecCodec::kVandermonde, 4},
      {"too short", {0, 1, 0, 11, 0}, UdtPkgParser::kNoRtpPackHead, 0, 0, 0, 0},
      {"201 raw", {0, 201, 0, 10, 0, 0, 1}, UdtPkgParser::kBadCounts, 0, 0, 0, 0},
      {"129 FEC", {0, 1, 129, 10, 0, 0, 1}, UdtPkgParser::kBadCounts, 0, 0, 0, 0},
      {"no payload", {0, 1, 0, 10, 0, 0}, UdtPkgParser::kNoPayload, 0, 0, 0, 0},
      {"items leave nothing", {0, 1, 0, 11, 0, 0, 4, 4, 1, 0}, UdtPkgParser::kNoPayloadAfterExtHead,
       0, 0, 0, 0},
      {"item past the end", {0, 1, 0, 11, 0, 0, 40, 4, 1, 0, 0xAA},
       UdtPkgParser::kNoPayloadAfterExtHead, 0, 0, 0, 0},
      {"zero-length item", {0, 1, 0, 12, 0, 0, 0, 4, 1, 0, 0xAA},
       UdtPkgParser::kNoPayloadAfterExtHead, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RtpPackHead h;
    EXPECT_EQ(UdtPkgParser::ReadRtpPackHead(c.body.data(), c.body.size(), &h), c.result) << c.what;
    // A refusal leaves h at its defaults, so the zeros in the refused rows are fillers and are not
    // compared.
    if (c.result != UdtPkgParser::kOk) continue;
    EXPECT_EQ(h.part_count, c.part_count) << c.what;
    EXPECT_EQ(h.part_index, c.part_index) << c.what;
    EXPECT_EQ(h.generator, c.generator) << c.what;
    EXPECT_EQ(h.payload_length, c.payload_length) << c.what;
    // The payload must end with the body; an item stepped over by a wrong length would show up
    // here as a shifted pointer.
    EXPECT_EQ(h.payload, c.body.data() + c.body.size() - c.payload_length) << c.what;
  }

  // Index 5 of a group with 3 raw and 4 FEC packets is parity packet 5 - 3 = 2.
  const Bytes parity = {5, 3, 4, 11, 9, 8, 4, 4, 1, 0, 0xAA};
  RtpPackHead h;
  ASSERT_EQ(UdtPkgParser::ReadRtpPackHead(parity.data(), parity.size(), &h), UdtPkgParser::kOk);
  EXPECT_TRUE(h.is_fec);
  EXPECT_EQ(h.fec_index, 2u);
  EXPECT_EQ(h.frame_index, 9);
  EXPECT_EQ(h.gop_index, 8);
}

TEST(UdtPkgParserTest, ControlHeadTimestampByHeadForm) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 7, 8};
  ContrlPkgHead h;
  ASSERT_TRUE(UdtPkgParser::ReadContrlPkgHead(bytes.data(), bytes.size(), true, &h));
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_EQ(h.stream_type, 7);
  EXPECT_EQ(h.frame_type, 8);
  ASSERT_TRUE(UdtPkgParser::ReadContrlPkgHead(bytes.data(), bytes.size(), false, &h));
  // The expected value is read the same way as in the parser, so this check does not depend on the
  // byte order of the machine.
  uint32_t host;
  std::memcpy(&host, bytes.data(), 4);
  EXPECT_EQ(h.timestamp, host);
  // Five bytes are one short of a control head.
  EXPECT_FALSE(UdtPkgParser::ReadContrlPkgHead(bytes.data(), 5, true, &h));
}

TEST(UdtPkgParserTest, FrameHeadStaysInsideItsTlvAreaAndTheBytesGiven) {
  // The TLV length 12 covers two items of six bytes: type 3 with value 9 and type 16 with value
  // 0x0100 = 256. With the four fixed bytes that makes a frame head of 16, and 0xEE lies behind
  // it.
  const Bytes full = {3, 90, 1, 12, 3, 4, 0, 0, 0, 9, 16, 4, 0, 0, 1, 0, 0xEE};
  FrameHead h;
  ASSERT_TRUE(UdtPkgParser::ReadFrameHead(full.data(), full.size(), &h));
  EXPECT_EQ(h.ref_frame_index, 3);
  EXPECT_EQ(h.rotation, 90);
  EXPECT_EQ(h.frame_kind, 1);
  EXPECT_EQ(h.zero_fill_number, 9u);
  EXPECT_EQ(h.origin_seq, 256u);
  EXPECT_EQ(h.frame_head_length, 16u);

  // Cut short: the origin item no longer fits and is not read.
  ASSERT_TRUE(UdtPkgParser::ReadFrameHead(full.data(), 13, &h));
  // The zero-fill item ends at offset 10 and fits in 13 bytes; the origin item would end at 16.
  EXPECT_EQ(h.zero_fill_number, 9u);
  // The 256 of the first call is gone because a successful read replaces the whole structure.
  EXPECT_EQ(h.origin_seq, 0u);
  // A TLV area declared past the payload is read only as far as it goes.
  const Bytes lying = {0, 0, 0, 200, 3, 4, 0, 0, 0, 1, 99, 250};
  // Reading stops at the 12 bytes given. The first item ends at 10, and the second claims 250
  // value bytes, so it ends the loop without failing the call.
  ASSERT_TRUE(UdtPkgParser::ReadFrameHead(lying.data(), lying.size(), &h));
  EXPECT_EQ(h.zero_fill_number, 1u);
  // The declared length is reported as it stands, 200 + 4, although only 12 bytes were given.
  EXPECT_EQ(h.frame_head_length, 204u);
  EXPECT_FALSE(UdtPkgParser::ReadFrameHead(full.data(), 3, &h));
}

TEST(UdtPkgParserTest, DatagramHeadChecksItsFrame) {
  Bytes d(40, 0);
  d[0] = 0x07;
  d[2] = 40;
  // Together with d[8] this makes 0x03F1, which is 1009.
  d[8] = 0xF1;
  d[7] = 0x03;
  d[28] = 9;
  d[39] = 0x08;
  UdtDatagramHead h;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  EXPECT_EQ(h.packet_type, 1009);
  EXPECT_EQ(h.packet_number, 9u);
  // The body runs from offset 31 up to the end byte at 39.
  EXPECT_EQ(h.body_length, 8u);
  d[30] = 9;  // extension length 9 leaves no body
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  // The extension is put back to 0 first, so that the missing end byte is the only reason for the
  // next refusal.
  d[30] = 0;
  d[39] = 0;
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  d[39] = 0x08;
  // With 39 bytes the last one is d[38], which is 0, so the end byte check refuses before the size
  // field is compared.
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), 39, &h));
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace udt_pkg_parser_test {

// A media datagram of either head form: `payload` bytes after the control
// head, the size field equal to the length unless given.
std::vector<uint8_t> MediaDatagramBytes(bool form3, size_t payload, int size_field = -1,
                                        uint16_t ext = 0) {
  const size_t head = form3 ? 31 : 42;  // start byte and head, up to the control head
  // For form 3 with extension 3 and payload 10 this is 31 + 3 + 6 + 10 + 1 = 51 bytes; form 2
  // gives 62.
  std::vector<uint8_t> d(head + ext + 6 + payload + 1, 0);
  d[0] = form3 ? 0x07 : 0x02;
  d.back() = form3 ? 0x08 : 0x03;
  // Only a negative argument means the real length, so 0 can be asked for as a size field. A value
  // such as 0x8001 fills both bytes and is read back as a negative number.
  const int n = size_field >= 0 ? size_field : static_cast<int>(d.size());
  d[1] = static_cast<uint8_t>(n >> 8);
  d[2] = static_cast<uint8_t>(n);
  d[3] = 0xA1;  // datagram sequence 0xA1B2C3D4
  d[4] = 0xB2;
  d[5] = 0xC3;
  d[6] = 0xD4;
  d[7] = 0x03;  // packet type 1012
  d[8] = 0xF4;
  const size_t number_at = form3 ? 25 : 36;
  d[number_at + 2] = 0x12;  // packet number 0x1234
  d[number_at + 3] = 0x34;
  const size_t ext_at = form3 ? 29 : 40;
  d[ext_at] = static_cast<uint8_t>(ext >> 8);
  d[ext_at + 1] = static_cast<uint8_t>(ext);
  const size_t control = head + ext;
  if (control + 6 <= d.size() - 1) {
    d[control] = 0x01;  // time stamp bytes 01 02 03 04
    d[control + 1] = 0x02;
    d[control + 2] = 0x03;
    d[control + 3] = 0x04;
    d[control + 4] = 2;
    d[control + 5] = 1;
  }
  return d;
}

TEST(UdtPkgParserTest, MediaDatagramOfBothHeadForms) {
  for (bool form3 : {true, false}) {
    SCOPED_TRACE(form3);
    // An extension of 3 bytes moves the control head to an odd distance, so a reader that ignored
    // the extension would get a wrong time stamp and payload.
    const auto d = MediaDatagramBytes(form3, 10, -1, 3);
    MediaDatagram m;
    ASSERT_EQ(UdtPkgParser::kMediaOk, UdtPkgParser::ReadMediaDatagram(d.data(), d.size(), &m));
    EXPECT_EQ(form3, m.form3);
    EXPECT_EQ(static_cast<int16_t>(d.size()), m.total_length);
    EXPECT_EQ(0xA1B2C3D4u, m.sequence);
    EXPECT_EQ(1012, m.packet_type);
    EXPECT_EQ(0x1234u, m.packet_number);
    EXPECT_EQ(3u, m.ext_length);
    // The same four bytes: big-endian in form 3, little-endian in form 2.
    EXPECT_EQ(form3 ? 0x01020304u : 0x04030201u, m.control.timestamp);
    EXPECT_EQ(2u, m.control.stream_type);
    EXPECT_EQ(1u, m.control.frame_type);
    EXPECT_EQ(10u, m.payload_length);
    // Ten payload bytes and the end byte lie behind this position.
    EXPECT_EQ(d.data() + d.size() - 11, m.payload);
  }
}

TEST(UdtPkgParserTest, MediaDatagramRefusals) {
  using R = UdtPkgParser::MediaResult;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    R result;
  };
  // The size field is set to n, so these datagrams cannot fail for a short buffer; the zeros
  // elsewhere mean no extension.
  auto with_ends = [](size_t n, uint8_t stx, uint8_t etx) {
    std::vector<uint8_t> d(n, 0);
    d[0] = stx;
    d[1] = static_cast<uint8_t>(n >> 8);
    d[2] = static_cast<uint8_t>(n);
    d.back() = etx;
    return d;
  };
  auto longer_buffer = MediaDatagramBytes(true, 10);
  // The bytes go in before the end byte, so the start and end pair still matches: the buffer grows
  // from 48 to 53 bytes while the size field says 48.
  longer_buffer.insert(longer_buffer.end() - 1, 5, 0xEE);  // size field stays short
  // The last rows turn on the remainder. A control head alone leaves 38 - 32 = 6 bytes and thus no
  // payload, an extension of 500 in a size of 40 gives 40 - 32 - 500 = -492, and 0x8001 is read as
  // -32767. Negative remainders count as no payload, not as a missing control head.
  const Case cases[] = {
      {"one byte", {0x07}, UdtPkgParser::kMediaNoStxEtx},
      {"form 2 of 42 bytes", with_ends(42, 0x02, 0x03), UdtPkgParser::kMediaShortHeadV2},
      {"form 3 of 31 bytes", with_ends(31, 0x07, 0x08), UdtPkgParser::kMediaShortHeadV3},
      {"start 2, end 8", with_ends(100, 0x02, 0x08), UdtPkgParser::kMediaBadStxEtx},
      {"size field past the buffer", MediaDatagramBytes(true, 10, 60),
       UdtPkgParser::kMediaShortBuffer},
      // 43 and 32 bytes pass the head check and stop at the control head.
      {"form 2 of 43 bytes", with_ends(43, 0x02, 0x03), UdtPkgParser::kMediaNoContrlHead},
      {"form 3 of 32 bytes", with_ends(32, 0x07, 0x08), UdtPkgParser::kMediaNoContrlHead},
      {"control head without payload", MediaDatagramBytes(true, 0),
       UdtPkgParser::kMediaNoPayload},
      {"form 2 control head without payload", MediaDatagramBytes(false, 0),
       UdtPkgParser::kMediaNoPayload},
      {"extension past the size", MediaDatagramBytes(true, 10, 40, 500),
       UdtPkgParser::kMediaNoPayload},
      {"negative size field", MediaDatagramBytes(true, 10, 0x8001), UdtPkgParser::kMediaNoPayload},
  };
  for (const Case& c : cases) {
    MediaDatagram m;
    EXPECT_EQ(c.result, UdtPkgParser::ReadMediaDatagram(c.bytes.data(), c.bytes.size(), &m))
        << c.name;
  }
  MediaDatagram m;
  EXPECT_EQ(UdtPkgParser::kMediaEmpty, UdtPkgParser::ReadMediaDatagram(nullptr, 0, &m));
  // A buffer longer than the size field: the payload ends where the size says.
  ASSERT_EQ(UdtPkgParser::kMediaOk,
            UdtPkgParser::ReadMediaDatagram(longer_buffer.data(), longer_buffer.size(), &m));
  // The count follows the size field, 48 - 32 - 6, so the five added bytes are not part of the
  // payload.
  EXPECT_EQ(10u, m.payload_length);
}

}  // namespace
}  // namespace zomirel
