/*
 * Runs TokenRecord through its encoder and decoder and checks which fields are written, that a
 * filled record survives the trip, and where buffer and text sizes are refused. Hand-built fields
 * test the text bound without going through the encoder.
 */
#include "qumo/src/Signaling/TokenRecord.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProtocDecode.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace token_record_test {

using test::DecodeRecord;
using test::EncodeRecord;
using test::WireLen;

TEST(TokenRecordTest, EmptyRecordWritesEveryField) {
  const auto bytes = EncodeRecord(TokenRecord());
  ASSERT_TRUE(bytes);
  // Field 8 is missing because it is written once per server and there are none.
  EXPECT_EQ("1: 0\n2: \"\"\n3: 0\n4: 0\n5: 0\n6: \"\"\n7: \"\"\n9: 0\n10: \"\"\n11: 0\n12: 0\n",
            test::ProtocDecodeRaw(bytes->data(), bytes->size()));
}

TEST(TokenRecordTest, RoundTripsWithServersAndLongTexts) {
  TokenRecord record;
  record.uint32_sdkappid = 1400000001;
  record.str_identifier = "alice";
  record.uint32_key_len = 16;
  record.uint64_tinyid = 144115188075855873ull;
  record.uint64_expire_time = 1700086400;
  // The explicit length keeps the leading zero byte, at which a C string would end. With the 12
  // that follow, the key has 16 bytes.
  record.bytes_key = std::string("\x00\x01\xfe\xff", 4) + std::string(12, 'k');
  record.bytes_token = std::string(300, 't');
  Wn_Server v4;
  v4.ip = 0x0100007F;
  v4.port = 8000;
  Wn_Server v6;
  // The most IPv6 bytes a server record may carry.
  v6.ipv6 = std::string(50, '\x20');
  v6.family = Wn_Server::kFamilyIPv6;
  record.rpt_servers = {v4, v6};
  record.uint32_env = 1;
  record.bytes_seq_state = std::string(37, '\xa5');
  // The base is 1024 below 2^32, so base + 3072 wraps to 2048. Both numbers must come back as
  // stored.
  record.uint32_signal_seq_base = 0xFFFFFC00u;
  record.uint32_signal_seq_used = 3072;

  const auto bytes = EncodeRecord(record);
  ASSERT_TRUE(bytes);
  const std::string text = test::ProtocDecodeRaw(bytes->data(), bytes->size());
  EXPECT_EQ(std::string::npos, text.find("protoc failed")) << text;
  TokenRecord decoded;
  ASSERT_TRUE(DecodeRecord(*bytes, &decoded));
  EXPECT_EQ(record, decoded);

  // A buffer too small for the record refuses it.
  EXPECT_FALSE(EncodeRecord(record, static_cast<uint32_t>(bytes->size() - 1)).has_value());
}

TEST(TokenRecordTest, TextsOverTheBoundFailTheRecord) {
  // One field alone makes a decodable record, so only the extra byte can cause the failure.
  for (uint32_t field : {2u, 6u, 7u}) {
    SCOPED_TRACE(field);
    TokenRecord at_bound;
    EXPECT_TRUE(DecodeRecord(WireLen(field, std::string(1024, 'x')), &at_bound));
    TokenRecord over;
    EXPECT_FALSE(DecodeRecord(WireLen(field, std::string(1025, 'x')), &over));
  }
}

}  // namespace
}  // namespace zomirel
