#include "qumo/src/UDT/UdtPkgParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qumo/src/UDT/FecCodec.h"

namespace zomirel {
namespace {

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
    if (c.result != UdtPkgParser::kOk) continue;
    EXPECT_EQ(h.part_count, c.part_count) << c.what;
    EXPECT_EQ(h.part_index, c.part_index) << c.what;
    EXPECT_EQ(h.generator, c.generator) << c.what;
    EXPECT_EQ(h.payload_length, c.payload_length) << c.what;
    EXPECT_EQ(h.payload, c.body.data() + c.body.size() - c.payload_length) << c.what;
  }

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
  uint32_t host;
  std::memcpy(&host, bytes.data(), 4);
  EXPECT_EQ(h.timestamp, host);
  EXPECT_FALSE(UdtPkgParser::ReadContrlPkgHead(bytes.data(), 5, true, &h));
}

TEST(UdtPkgParserTest, FrameHeadStaysInsideItsTlvAreaAndTheBytesGiven) {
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
  EXPECT_EQ(h.zero_fill_number, 9u);
  EXPECT_EQ(h.origin_seq, 0u);
  // A TLV area declared past the payload is read only as far as it goes.
  const Bytes lying = {0, 0, 0, 200, 3, 4, 0, 0, 0, 1, 99, 250};
  ASSERT_TRUE(UdtPkgParser::ReadFrameHead(lying.data(), lying.size(), &h));
  EXPECT_EQ(h.zero_fill_number, 1u);
  EXPECT_EQ(h.frame_head_length, 204u);
  EXPECT_FALSE(UdtPkgParser::ReadFrameHead(full.data(), 3, &h));
}

TEST(UdtPkgParserTest, DatagramHeadChecksItsFrame) {
  Bytes d(40, 0);
  d[0] = 0x07;
  d[2] = 40;
  d[8] = 0xF1;
  d[7] = 0x03;
  d[28] = 9;
  d[39] = 0x08;
  UdtDatagramHead h;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  EXPECT_EQ(h.packet_type, 1009);
  EXPECT_EQ(h.packet_number, 9u);
  EXPECT_EQ(h.body_length, 8u);
  d[30] = 9;  // extension length 9 leaves no body
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  d[30] = 0;
  d[39] = 0;
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &h));
  d[39] = 0x08;
  EXPECT_FALSE(UdtPkgParser::ReadUdtHead(d.data(), 39, &h));
}

}  // namespace
}  // namespace zomirel
