/*
 * Pins the wire form of the info-server records in both directions. Encoding tests fill a record
 * and compare its bytes with ones built by the Wire helpers, or with a text dump holding one line
 * per field, so that order, written zeros and left-out fields all count. Decoding tests build
 * their input from the same helpers, then check the values read, the defaults kept and the inputs
 * refused. Server address records go through Wn_ServerCodec and therefore have helpers of their
 * own. The tests share no state and can run in any order.
 */
#include "qumo/src/Signaling/InfoServerMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProtocDecode.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace info_server_messages_test {

using test::Bytes;
using test::DecodeRecord;
using test::DecodeWith;
using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;
using test::WireTag;
using test::WireVarint;

// The dump names fields by number only, such as 2: 12291 for a command, so an expected string
// shows which fields were written and in what order.
std::string Protoc(const std::string& bytes) {
  return test::ProtocDecodeRaw(bytes.data(), bytes.size());
}

// A failed encode is reported with EXPECT, because ASSERT needs a function returning void. The
// calling test then carries on with an empty string.
template <typename T>
std::string Encoded(const T& record) {
  const auto bytes = EncodeRecord(record);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// Wn_Server is encoded by a separate codec class, hence the lambda. The fallback cannot pass for a
// real record: the byte 0x3F would be field 7 with wire type 7, which protobuf does not define.
std::string EncodedServer(const Wn_Server& server) {
  return test::EncodeWith([&](PbBuffer* out) { return Wn_ServerCodec::Encode(server, out); })
      .value_or("?");
}

// Hands the result back instead of asserting it, so that refusals can be tested as well as
// successes.
bool DecodeServer(const std::string& bytes, Wn_Server* server) {
  return DecodeWith(bytes, [&](PbBuffer* in) { return Wn_ServerCodec::Decode(server, in); });
}

TEST(InfoServerMessagesTest, HeadCarriesTokenOrPublicKeyAndAlwaysTheMessage) {
  InfoServerHead agreement;
  agreement.uint32_seq = 7;
  agreement.uint32_sub_cmd = kCmdAccIpReq;
  agreement.uint64_tinyid = 0;
  agreement.bytes_public_key = std::string(33, '\x02');
  const std::string with_key = Encoded(agreement);
  // Field 3 is missing because the token is empty, yet the zeros in 4 and 5 and the empty message
  // in 6 are written. Only the token and the key depend on having content.
  EXPECT_EQ(WireInt(1, 7) + WireInt(2, 0x3001) + WireInt(4, 0) + WireInt(5, 0) + WireLen(6, "") +
                WireLen(7, agreement.bytes_public_key),
            with_key);

  InfoServerHead token;
  token.uint32_seq = 8;
  token.uint32_sub_cmd = kCmdQueryConfigReq;
  token.bytes_token = "tok";
  // 2^40 needs more than 32 bits; an id cut to 32 bits would show up as 0 in field 4.
  token.uint64_tinyid = 1ull << 40;
  // Never written, even when set: the client only reads it.
  token.uint32_retry_after = 30;
  EXPECT_EQ("1: 8\n2: 12291\n3: \"tok\"\n4: 1099511627776\n5: 0\n6: \"\"\n",
            Protoc(Encoded(token)));

  // A negative result goes out as its 32-bit pattern.
  InfoServerHead failed;
  // As a uint32 this is 4294866763, a five-byte varint. Protobuf's usual int32 encoding would
  // sign-extend it to ten bytes, and the search below would then find nothing.
  failed.int32_result = -100533;
  EXPECT_NE(std::string::npos,
            Encoded(failed).find(WireInt(5, static_cast<uint32_t>(int32_t{-100533}))));
}

TEST(InfoServerMessagesTest, ReplyHeadDecodesOverloadFieldsFromEitherSignForm) {
  // The same negative number arrives once as a 32-bit pattern and once sign-extended to 64 bits.
  // Both must give -100533, so the decoder has to keep the low 32 bits and read them as signed.
  for (uint64_t result : {uint64_t{static_cast<uint32_t>(int32_t{-100533})},
                          static_cast<uint64_t>(int64_t{-100533})}) {
    InfoServerHead head;
    // Field 99 is unknown to the record and must be passed over without failing the decode.
    ASSERT_TRUE(DecodeRecord(WireInt(1, 9) + WireInt(2, 0x3002) + WireInt(4, 55) +
                                 WireInt(5, result) + WireLen(6, "server overload") +
                                 WireInt(8, 30) + WireInt(99, 1),
                             &head));
    EXPECT_EQ(9u, head.uint32_seq);
    EXPECT_EQ(kCmdAccIpRsp, head.uint32_sub_cmd);
    EXPECT_EQ(55u, head.uint64_tinyid);
    EXPECT_EQ(-100533, head.int32_result);
    EXPECT_EQ("server overload", head.bytes_msg);
    EXPECT_EQ(30u, head.uint32_retry_after);
  }
}

TEST(InfoServerMessagesTest, DecodersRefuseMalformedInputAndTextsOverTheirBound) {
  // The name goes into the trace, so a failing row can be told from the others in the loop.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Text limits are tested on both sides: 1024 bytes pass and 1025 fail. The broken inputs are a
  // length of 5 with two bytes left, and a varint whose only byte, 0x80, promises another. Unknown
  // fields are skipped only when their wire type is handled: fixed32 drops four bytes and field 1
  // is still reached, but type 3, a group start, ends the decode.
  const Case head_cases[] = {
      {"token at the bound", WireLen(3, std::string(1024, 't')), true},
      {"token over the bound", WireLen(3, std::string(1025, 't')), false},
      {"message over the bound", WireLen(6, std::string(1025, 'm')), false},
      {"length past the end", WireTag(6, 2) + WireVarint(5) + "ab", false},
      {"unknown fixed32 skipped", WireTag(20, 5) + "abcd" + WireInt(1, 3), true},
      {"unknown wire type 3", WireTag(20, 3) + WireInt(1, 3), false},
      {"varint cut off", WireTag(1, 0) + Bytes({0x80}), false},
  };
  for (const Case& c : head_cases) {
    SCOPED_TRACE(c.name);
    InfoServerHead head;
    EXPECT_EQ(c.ok, DecodeRecord(c.bytes, &head));
  }

  PingPolicy policy;
  // Nested records have tighter limits than the head: a ping target of 257 bytes is refused, and
  // so is a server address text of 51 bytes.
  EXPECT_FALSE(DecodeRecord(WireLen(2, std::string(257, 'p')), &policy));
  Wn_Server server;
  EXPECT_FALSE(DecodeServer(WireLen(4, std::string(51, 'x')), &server));
}

TEST(InfoServerMessagesTest, AccIpReqWritesEveryFieldButTheOptionalTexts) {
  AccIpReq request;
  request.uint32_sdkappid = 1400000001;
  request.uint32_value3 = 255;
  request.str_groupid = "named-room";
  request.uint32_role = 20;
  request.str_userid = "alice";
  const std::string plain = Encoded(request);
  // Unset numbers go out as 0 and the texts in 4 and 8 as empty strings. Fields 13 and 15 are the
  // ones left out while empty. Field 6 shows 4 although the test never sets it, so that is the
  // record's default.
  EXPECT_EQ(
      "1: 1400000001\n2: 0\n3: 255\n4: \"\"\n5: 0\n6: 4\n7: 0\n8: \"\"\n9: \"named-room\"\n"
      "10: 20\n11: \"alice\"\n12: 0\n14: 0\n16: 0\n17: 0\n18: 0\n19: 0\n",
      Protoc(plain));

  request.bytes_user_sig = "sig";
  request.str_device_name = "dev";
  const std::string full = Protoc(Encoded(request));
  // The optional texts must land between their neighbours in field order, not at the end.
  EXPECT_NE(std::string::npos, full.find("12: 0\n13: \"sig\"\n14: 0\n15: \"dev\"\n16: 0\n"))
      << full;
}

TEST(InfoServerMessagesTest, ServerRecordsKeepAddressAsStoredAndSetTheFamily) {
  Wn_Server v4;
  v4.ip = 0x0100007F;  // 127.0.0.1 read as a host integer
  v4.port = 8000;
  const std::string v4_bytes = EncodedServer(v4);
  // The address integer is written without swapping its bytes. No field carries the family, so the
  // two encodings differ in kind only through field 4, which the IPv6 record adds next to a zero
  // in field 1.
  EXPECT_EQ(WireInt(1, 0x0100007F) + WireInt(2, 8000) + WireInt(3, 0), v4_bytes);

  Wn_Server v6;
  v6.ipv6 = std::string(15, '\0') + "\x01";
  v6.port = 16285;
  v6.family = Wn_Server::kFamilyIPv6;
  const std::string v6_bytes = EncodedServer(v6);
  EXPECT_EQ(WireInt(1, 0) + WireInt(2, 16285) + WireInt(3, 0) + WireLen(4, v6.ipv6), v6_bytes);

  Wn_Server decoded;
  // Zeroed so that the record's initial family cannot stand in for one set by decoding.
  decoded.family = 0;
  ASSERT_TRUE(DecodeServer(v4_bytes, &decoded));
  EXPECT_TRUE(Wn_ServerCodec::Same(v4, decoded));
  Wn_Server decoded6;
  ASSERT_TRUE(DecodeServer(v6_bytes, &decoded6));
  EXPECT_TRUE(Wn_ServerCodec::Same(v6, decoded6)) << decoded6.ToString();
  // A record without field 1 still starts as IPv4.
  Wn_Server port_only;
  ASSERT_TRUE(DecodeServer(WireInt(2, 1), &port_only));
  EXPECT_EQ(Wn_Server::kFamilyIPv4, port_only.family);
}

TEST(InfoServerMessagesTest, AccIpRspDecodesEveryFieldAndKeepsDefaultsOfAbsentOnes) {
  AccIpRsp defaults;
  // Empty input is a valid message. The result must equal a fresh record, including the policy
  // default of 3, which is not zero.
  ASSERT_TRUE(DecodeRecord("", &defaults));
  EXPECT_EQ(AccIpRsp(), defaults);
  EXPECT_EQ(3u, defaults.msg_ping_policy.uint32_policy);

  Wn_Server v4;
  v4.ip = 0x0100007F;
  v4.port = 9100;
  Wn_Server v6;
  v6.ipv6 = std::string(15, '\0') + "\x01";
  v6.port = 9101;
  v6.family = Wn_Server::kFamilyIPv6;
  // Each retry rule is its own field 2, and each interval in a rule its own field 3. The second
  // rule therefore has to collect 800, 400 and 200 in that order, while the first ends with an
  // empty list.
  const std::string retry = WireInt(1, 400) + WireLen(2, WireInt(1, 0x3001) + WireInt(2, 100)) +
                            WireLen(2, WireInt(1, 0x2005) + WireInt(2, 0) + WireInt(3, 800) +
                                           WireInt(3, 400) + WireInt(3, 200));
  // Three targets are sent but two are expected back, as the empty one is dropped. Field 1 is left
  // out so the policy default must survive inside a sub-message that is present.
  const std::string ping = WireLen(2, "a.example") + WireLen(2, "") + WireLen(2, "b.example") +
                           WireInt(3, 3) + WireInt(6, 6);
  const std::string bytes =
      WireLen(1, "access-sig") + WireLen(2, EncodedServer(v6)) + WireLen(2, EncodedServer(v4)) +
      WireInt(3, 4321) + WireInt(4, 0) + WireInt(5, 1) +
      WireLen(6, "00112233445566778899aabbccddeeff") + WireInt(7, 16) + WireLen(8, "issued-token") +
      WireInt(9, 86400) + WireLen(10, retry) + WireInt(11, 11) + WireInt(12, 1) + WireLen(13, ping);
  AccIpRsp reply;
  ASSERT_TRUE(DecodeRecord(bytes, &reply));
  EXPECT_EQ("access-sig", reply.bytes_sig);
  ASSERT_EQ(2u, reply.rpt_servers.size());
  EXPECT_TRUE(Wn_ServerCodec::Same(v6, reply.rpt_servers[0]));
  EXPECT_TRUE(Wn_ServerCodec::Same(v4, reply.rpt_servers[1]));
  EXPECT_EQ(4321u, reply.uint32_groupid);
  EXPECT_EQ(1u, reply.uint32_nocrypt);
  EXPECT_EQ(16u, reply.uint32_key_len);
  EXPECT_EQ("issued-token", reply.bytes_token);
  EXPECT_EQ(86400u, reply.uint32_token_valid);
  EXPECT_EQ(400u, reply.msg_retry.uint32_default_interval);
  ASSERT_EQ(2u, reply.msg_retry.rpt_rules.size());
  EXPECT_EQ((RetryRuleEntry{0x3001, 100, {}}), reply.msg_retry.rpt_rules[0]);
  EXPECT_EQ((RetryRuleEntry{0x2005, 0, {800, 400, 200}}), reply.msg_retry.rpt_rules[1]);
  EXPECT_EQ(11u, reply.uint32_value50003);
  EXPECT_EQ(1u, reply.uint32_flag12);
  EXPECT_EQ(3u, reply.msg_ping_policy.uint32_policy);  // absent: the default
  EXPECT_EQ((std::vector<std::string>{"a.example", "b.example"}),
            reply.msg_ping_policy.rpt_targets);
  EXPECT_EQ(3u, reply.msg_ping_policy.uint32_param3);
  EXPECT_EQ(6u, reply.msg_ping_policy.uint32_param6);

  // A server entry cut short fails the reply.
  AccIpRsp cut;
  // The inner record holds a tag with no value after it. Its own length is correct, so the failure
  // has to travel from the nested decoder to the outer one.
  EXPECT_FALSE(DecodeRecord(WireLen(2, WireTag(1, 0)), &cut));
}

TEST(InfoServerMessagesTest, QueryConfigRequestLeavesOutEmptyTexts) {
  QueryConfigReq request;
  request.uint32_sdkappid = 1;
  request.uint32_groupid = 2;
  request.uint32_role = 21;
  // Zeros are written, but the empty texts in 3, 9 and 10 are not; the second half sets them and
  // expects each in its place by number.
  EXPECT_EQ("1: 1\n2: 2\n4: 0\n5: 0\n6: 0\n7: 21\n8: 0\n", Protoc(Encoded(request)));
  request.str_userid = "u";
  request.str_client_text1 = "dev";
  request.str_client_text2 = "os";
  EXPECT_EQ("1: 1\n2: 2\n3: \"u\"\n4: 0\n5: 0\n6: 0\n7: 21\n8: 0\n9: \"dev\"\n10: \"os\"\n",
            Protoc(Encoded(request)));
}

TEST(InfoServerMessagesTest, QueryConfigReplyFillsDefaultsAndReadsEachSubMessage) {
  QueryConfigRsp empty;
  // With no input, every sub-message must still hold its own defaults. Many are not zero, and
  // kConfigUnset marks settings the server did not send.
  ASSERT_TRUE(DecodeRecord("", &empty));
  EXPECT_EQ(10u, empty.msg_log_upload.uint32_max_upload_times);
  EXPECT_EQ(10485760u, empty.msg_log_upload.uint32_max_log_size);
  EXPECT_EQ(1u, empty.msg_log_upload.uint32_flag6);
  EXPECT_EQ(kConfigUnset, empty.msg_cache.expired_duration);
  EXPECT_EQ(kConfigUnset, empty.msg_cache.limit_probability);
  EXPECT_EQ(kConfigUnset, empty.msg_video.android_hw_vui);
  EXPECT_EQ(kConfigUnset, empty.msg_audio.aec_level);
  EXPECT_EQ(5000u, empty.msg_audio.device_auto_restart_interval);
  EXPECT_EQ(604800u, empty.msg_audio.low_latency_samplerate_block_time);
  EXPECT_EQ(1u, empty.msg_audio.enable_audio_device_3A_control);

  // Fields 6 and 17 are sent as 0 over defaults of 1, which proves that an explicit zero replaces
  // a default. The value 2^33 in field 11 would become 0 if it were read as 32 bits.
  const std::string bytes =
      WireLen(1, WireInt(1, 1) + WireInt(3, 60) + WireInt(6, 0)) +
      WireLen(2, WireInt(1, 40) + WireInt(10, 7)) + WireLen(3, WireInt(2, 30)) +
      WireLen(4, WireInt(2, 2) + WireInt(11, 1ull << 33) + WireInt(15, 9) + WireInt(17, 0));
  QueryConfigRsp reply;
  ASSERT_TRUE(DecodeRecord(bytes, &reply));
  EXPECT_EQ(1u, reply.msg_log_upload.uint32_auto_upload);
  EXPECT_EQ(60u, reply.msg_log_upload.uint32_upload_interval);
  EXPECT_EQ(0u, reply.msg_log_upload.uint32_flag6);
  EXPECT_EQ(10u, reply.msg_log_upload.uint32_max_upload_times);
  EXPECT_EQ(40u, reply.msg_cache.audio_min_cache);
  EXPECT_EQ(7u, reply.msg_cache.limit_probability);
  EXPECT_EQ(30u, reply.msg_video.video_max_capture_fps);
  EXPECT_EQ(2u, reply.msg_audio.aec_level);
  EXPECT_EQ(1ull << 33, reply.msg_audio.low_latency_samplerate_block_time);
  EXPECT_EQ(0u, reply.msg_audio.enable_audio_device_3A_control);
  // Field 15 is not one of the audio settings: nothing else moved.
  AudioConfig expected;
  expected.aec_level = 2;
  expected.low_latency_samplerate_block_time = 1ull << 33;
  expected.enable_audio_device_3A_control = 0;
  EXPECT_EQ(expected, reply.msg_audio);
}

}  // namespace
}  // namespace zomirel
