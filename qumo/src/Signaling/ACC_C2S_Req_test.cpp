/*
 * Pins the bytes that request bodies and push answers encode to. Small bodies are compared with
 * literal bytes, larger ones with strings composed from the WireInt and WireLen helpers, so the
 * expectation does not come from the encoder under test. The remaining cases cover lengths that
 * outgrow one byte, at one level and nested, buffers that are too small, and the nonzero defaults
 * of a fresh record.
 */
#include "qumo/src/Signaling/ACC_C2S_Req.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace acc_c2_s_req_test {

using test::Bytes;
using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;

TEST(SignalBodyTest, RequestAndAnswerBodiesByCommand) {
  struct Case {
    const char* name;
    uint32_t command;
    std::function<void(ACC_C2S_Req&)> fill;
    std::string expected;
  };
  // A two-byte tag appears from field 16 on, since the field number is shifted left by three:
  // field 18 gives 18 * 8 + 2 = 146, sent as 0x92 0x01. A null fill leaves the sub-message at its
  // defaults, which is why quitting sends reason 1.
  const std::vector<Case> requests = {
      {"close video: empty sub-message", 0x2013, nullptr, Bytes({0x08, 0x05, 0x92, 0x01, 0x00})},
      {"leave other room", 0x2019, nullptr, Bytes({0x08, 0x05, 0xB2, 0x01, 0x00})},
      {"quit with the default reason", 0x200D, nullptr,
       Bytes({0x08, 0x05, 0x42, 0x02, 0x08, 0x01})},
      {"video seat", 0x2005, [](ACC_C2S_Req& r) { r.msg_video_seat.uint32_type = 3; },
       Bytes({0x08, 0x05, 0x22, 0x02, 0x08, 0x03})},
      {"full list", 0x210C, [](ACC_C2S_Req& r) { r.msg_video_full_list.uint32_seq = 7; },
       Bytes({0x08, 0x05, 0xF2, 0x01, 0x02, 0x08, 0x07})},
      {"custom json", 0x201B, [](ACC_C2S_Req& r) { r.msg_send_custom_json_cmd.str_json = "{}"; },
       Bytes({0x08, 0x05, 0xBA, 0x01, 0x04, 0x0A, 0x02, '{', '}'})},
      {"custom message", 0x2401, [](ACC_C2S_Req& r) { r.msg_custom_cmd_msg.str_data = "hi"; },
       Bytes({0x08, 0x05, 0x8A, 0x01, 0x04, 0x0A, 0x02, 'h', 'i'})},
      {"status report, unset: its version alone", 0x2011, nullptr,
       Bytes({0x08, 0x05, 0x82, 0x01, 0x06, 0x0A, 0x04, 'N', 'U', 'L', 'L'})},
      {"unknown command", 0x7777, nullptr, Bytes({0x08, 0x05})},
  };
  for (const Case& c : requests) {
    SCOPED_TRACE(c.name);
    ACC_C2S_Req body;
    body.command = c.command;
    body.uint32_sdkappid = 5;
    // Calling an empty std::function would throw, so cases without a fill must be passed over.
    if (c.fill) c.fill(body);
    EXPECT_EQ(Hex(c.expected), Hex(EncodeRecord(body).value_or("failed")));
  }

  struct AnswerCase {
    uint32_t command;
    std::string expected;
  };
  // Each answer puts an empty sub-message in the field its push came in, for example field 9 for
  // 0x2101. 0x210F has no sub-message, so its body ends after the application id.
  const std::vector<AnswerCase> answers = {
      {0x2101, Bytes({0x08, 0x05, 0x4A, 0x00})},
      {0x2103, Bytes({0x08, 0x05, 0x52, 0x00})},
      {0x2109, Bytes({0x08, 0x05, 0xA2, 0x01, 0x00})},
      {0x210B, Bytes({0x08, 0x05, 0xD2, 0x01, 0x00})},
      {0x210F, Bytes({0x08, 0x05})},
  };
  for (const AnswerCase& c : answers) {
    SCOPED_TRACE(c.command);
    ACC_S2C_Rsp body;
    body.command = c.command;
    body.uint32_sdkappid = 5;
    EXPECT_EQ(Hex(c.expected), Hex(EncodeRecord(body).value_or("failed")));
  }
}

TEST(SignalBodyTest, SubMessageLengthGrowsToTwoBytesAt128) {
  // The inner string adds a tag and its own length: 125 gives 127 bytes, 126 gives 128, and 300
  // gives 1 + 2 + 300 = 303, sent as 0xAF 0x02.
  for (size_t json_length : {125u, 126u, 300u}) {
    SCOPED_TRACE(json_length);
    ACC_C2S_Req body;
    body.command = 0x201B;
    body.uint32_sdkappid = 5;
    body.msg_send_custom_json_cmd.str_json.assign(json_length, 'j');
    const std::string inner = WireLen(1, body.msg_send_custom_json_cmd.str_json);
    const std::string expected = WireInt(1, 5) + WireLen(23, inner);
    const std::string encoded = EncodeRecord(body).value_or("failed");
    // Compares the entire body, which shows that the content survives intact after the length has
    // grown; the next check looks at the length bytes alone.
    EXPECT_EQ(Hex(expected), Hex(encoded));
    // A sub-message of 127 bytes keeps one length byte; 128 takes 0x80 0x01.
    EXPECT_EQ(json_length == 125 ? Hex(Bytes({0xBA, 0x01, 0x7F, 0x0A}))
              : json_length == 126 ? Hex(Bytes({0xBA, 0x01, 0x80, 0x01}))
                                   : Hex(Bytes({0xBA, 0x01, 0xAF, 0x02})),
              Hex(encoded.substr(2, 4)));
  }
}

TEST(SignalBodyTest, EncodeFailsWhenTheBodyOrItsLongerLengthDoesNotFit) {
  ACC_C2S_Req body;
  body.command = 0x201B;
  body.msg_send_custom_json_cmd.str_json.assign(126, 'j');
  // 2 + 2 + 2 + 2 + 126: the last byte is the one the length move needs.
  EXPECT_TRUE(EncodeRecord(body, 134));
  // 133 bytes would hold everything with a one-byte length, so this case fails on the second
  // length byte. With 10 the string does not fit, and with 0 not even the application id does.
  EXPECT_FALSE(EncodeRecord(body, 133));
  EXPECT_FALSE(EncodeRecord(body, 10));
  EXPECT_FALSE(EncodeRecord(body, 0));
}

TEST(SignalBodyTest, NestedMessagesMoveAgainWhenAnOuterLengthGrows) {
  // Each level crosses 127 bytes only once its inner level is complete.
  ACC_C2S_Req body;
  // Sizes from the inside out: an input stream is 2 + 133 + 2 + 2 = 139 bytes, and the mix is 2 +
  // 2 + 18 + 142 + 142 = 306, so both levels need a two-byte length.
  body.command = 0x2025;
  body.uint32_sdkappid = 1;
  Wn_McuMixInputStream input;
  input.str_userid.assign(130, 'u');
  // Two equal elements check that the second starts right behind the first after the first one's
  // length has grown.
  body.msg_start_mcu_mix.rpt_msg_input_stream = {input, input};
  const std::string in =
      WireLen(1, "") + WireLen(2, input.str_userid) + WireInt(8, 0) + WireInt(9, 0);
  const std::string out = WireLen(1, "") + WireInt(2, 0) + WireLen(9, "") + WireInt(10, 0) +
                          WireInt(11, 0) + WireInt(12, 0) + WireLen(13, "") + WireInt(15, 0);
  // The output stream, field 3, comes before the repeated input streams, field 4, although the
  // test fills only the latter.
  const std::string mix =
      WireInt(1, 0) + WireLen(2, "") + WireLen(3, out) + WireLen(4, in) + WireLen(4, in);
  EXPECT_EQ(Hex(WireInt(1, 1) + WireLen(32, mix)), Hex(EncodeRecord(body).value_or("failed")));
}

TEST(SignalBodyTest, FreshRecordsCarryTheirDefaults) {
  const ACC_C2S_Req request;
  EXPECT_EQ(1u, request.msg_enter_room.uint32_use_rps);
  EXPECT_EQ(1u, request.msg_enter_room.uint32_enter_reason);
  EXPECT_EQ(1u, request.msg_quit_room.uint32_reason);
  EXPECT_EQ(2u, request.msg_start_mcu_mix.msg_output_stream.uint32_param14);
  // The relay is a member of three different requests, and the default name has to hold in each of
  // them.
  for (const RelayParam* relay :
       {&request.msg_enter_room.msg_relay, &request.msg_start_publish_cdn.msg_relay,
        &request.msg_stop_publish_cdn.msg_relay}) {
    EXPECT_EQ("main", relay->str_stream_name);
  }
  // On the wire too: the relay of a fresh start-relay request.
  ACC_C2S_Req start_relay;
  start_relay.command = 0x2021;
  const std::string relay =
      WireInt(1, 0) + WireInt(2, 0) + WireLen(3, "") + WireLen(4, "main") + WireInt(5, 0);
  // The application id was left unset and still appears as a zero field. The relay is field 1
  // inside the request's field 28.
  EXPECT_EQ(Hex(WireInt(1, 0) + WireLen(28, WireLen(1, relay))),
            Hex(EncodeRecord(start_relay).value_or("failed")));
}

}  // namespace
}  // namespace zomirel
