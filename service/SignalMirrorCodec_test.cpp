/*
 * Writes signaling bodies and heads with one side's codec, reads them back with the other's, and
 * expects the record that comes out to equal the one that went in. Client requests and push
 * answers go through EncodeRecord and then the mirror decoders; replies and pushes go through the
 * mirror encoders and then DecodeRecord. Each body test walks a table that pairs a command with a
 * function filling in that command's content. The command is set by hand on the receiving record
 * before decoding, because it tells the decoder which content to expect. The bytes also go through
 * protoc in between, so an encoding that both codecs wrongly agree on can still be caught.
 */
#include "service/SignalMirrorCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/ProtocDecode.h"
#include "tests/support/WireBytes.h"

namespace zomirel::test {
namespace signal_mirror_codec_test {

// The tests put it into the bodies they send but not into the receiving records, so there it has
// to come from the bytes.
constexpr uint32_t kAppId = 1400000123;

// protoc reads the bytes as a well-formed message.
void ExpectProtocAccepts(const std::string& bytes) {
  // A protoc failure is reported inside the returned text, so the check searches for that marker
  // instead of testing a status. On failure the message shows both protoc's text and the bytes in
  // hex.
  const std::string text = ProtocDecodeRaw(bytes.data(), bytes.size());
  EXPECT_EQ(std::string::npos, text.find("protoc failed")) << text << "\n" << Hex(bytes);
}

// Shared by the enter room and change ability requests, so the same nested content is checked
// inside two different parents. The repeated lists hold two entries with different numbers, so
// entries that were merged, dropped or reordered would make the comparison fail.
Ability FullAbility() {
  Ability a;
  // The entries differ in each position, for example 48000 against 44100, so a value read into the
  // wrong entry shows up.
  a.rpt_msg_alimit = {ALimit{1, 48000, 20, 32000, 1, 1}, ALimit{2, 44100, 40, 64000, 2, 0}};
  a.msg_vlimit = {1, 2, 1};
  a.msg_speci.rpt_msg_speciv = {SpeciV{2, 1200, 15, 1280, 720, 300},
                                SpeciV{3, 200, 15, 320, 180, 60}};
  a.msg_speci.msg_specia = {1, 48000, 20, 32000, 1};
  a.msg_speci.scene = 1;
  a.msg_speci.qos_type = 3;
  return a;
}

// One row of the request table. The name goes into the failure trace, since two rows share a
// command. A row whose fill is nullptr holds an empty std::function, which the test has to check
// before calling.
struct Filled {
  const char* name;
  uint32_t command;
  std::function<void(ACC_C2S_Req&)> fill;
};

// Every client request, with every field that goes on the wire set.
std::vector<Filled> Requests() {
  // Command 0x200B has two rows because its content depends on uint32_type: type 1 goes with the
  // key frame list and type 2 with the ack list. The custom message gives its length of 3
  // explicitly, since a string built from the bare literal would end at the zero byte and carry
  // only "a".
  return {
      {"enter room", 0x2001,
       [](ACC_C2S_Req& r) {
         auto& e = r.msg_enter_room;
         e.str_userid = "user-1";
         e.msg_client_info = {2, 0x07080910, 3, 1, "Linux box", "Debian 12", 5};
         e.msg_ability = FullAbility();
         e.uint32_v_mod = 2;
         e.uint32_share = 1;
         e.str_businfo = "{\"a\":1}";
         e.str_groupid = "room-x";
         e.uint32_use_rps = 0;
         e.msg_relay = {1400, 9, "rtmp://cdn/x", "main", 123};
         e.uint32_enter_reason = 3;
         e.uint32_room_type = 4;
         // Needs more than 32 bits, so a codec that narrowed it would fail the comparison. The
         // enter room reply in ServiceRepliesReadByTheClient carries the same number back.
         e.uint64_client_tick = 987654321012;
       }},
      {"heartbeat", 0x2003,
       [](ACC_C2S_Req& r) {
         auto& h = r.msg_heart_beat;
         // Each entry holds two nested messages of its own. Reading the second entry must not
         // touch the first, so none of the six nested numbers of one entry equals its counterpart
         // in the other.
         h.rpt_msg_video = {HeartBeatVideo{2, {15, 900000, 1}, {1, 2, 3}},
                            HeartBeatVideo{7, {10, 500000, 2}, {4, 5, 6}}};
         h.msg_audio = {{32000, 7}, {8, 9, 10}};
         h.msg_network = {1000000, 45, 900, 1000, 2000000};
         h.msg_time_sync = {1700000000000, 12, 5555};
         h.msg_cpu = {37};
         h.msg_recv_rate = {800000};
       }},
      {"video seat", 0x2005, [](ACC_C2S_Req& r) { r.msg_video_seat.uint32_type = 4; }},
      {"change ability", 0x2007,
       [](ACC_C2S_Req& r) {
         r.msg_change_ability.msg_ability = FullAbility();
         r.msg_change_ability.uint32_net_type = 2;
       }},
      {"video data", 0x2009,
       [](ACC_C2S_Req& r) {
         // The field is numeric by name and assigned a bool here, so true is the only nonzero
         // value this row tries.
         r.msg_video_data.uint32_req_assist = true;
         r.msg_video_data.rpt_msg_video_req = {VideoReqItem{42, 1, 2}};
       }},
      {"key frames", 0x200B,
       [](ACC_C2S_Req& r) {
         r.msg_iframe.uint32_type = 1;
         // As a varint UINT64_MAX takes ten bytes, the longest form there is, so this covers the
         // upper end of the reader's range.
         r.msg_iframe.rpt_msg_iframe = {StreamKey{42, 2}, StreamKey{UINT64_MAX, 7}};
       }},
      {"rps acks", 0x200B,
       [](ACC_C2S_Req& r) {
         r.msg_iframe.uint32_type = 2;
         r.msg_iframe.rpt_msg_rps_ack = {RpsAck{42, 2, 7, 3, 1, 0xFF01}, RpsAck{43, 3, 0, 0, 0, 0}};
       }},
      {"quit", 0x200D, [](ACC_C2S_Req& r) { r.msg_quit_room.uint32_reason = 4; }},
      {"arq", 0x200F,
       [](ACC_C2S_Req& r) {
         // The numbers 5 and 6 fit in one varint byte while 70000 needs three, which mixes lengths
         // within one list. The second entry has an empty list and must still come back as an
         // entry of its own.
         r.msg_arq.rpt_msg_arq = {ArqReq{42, 1, {5, 6, 70000}}, ArqReq{43, 2, {}}};
       }},
      {"close video", 0x2013, nullptr},
      {"set video receive", 0x2015,
       [](ACC_C2S_Req& r) {
         // One entry has a number with an empty name and the other has both, so an empty text next
         // to filled fields is covered too.
         r.msg_set_video_receive.rpt_msg_video_receive = {VideoReceive{42, "", 0, 0x0F},
                                                          VideoReceive{43, "bob", 1, 0x02}};
       }},
      {"connect other room", 0x2017,
       [](ACC_C2S_Req& r) { r.msg_connect_other_room = {"5678", "bob", "sig"}; }},
      {"disconnect other room", 0x2019, nullptr},
      {"custom json", 0x201B,
       [](ACC_C2S_Req& r) { r.msg_send_custom_json_cmd.str_json = std::string(300, 'j'); }},
      {"change role", 0x201D, [](ACC_C2S_Req& r) { r.msg_change_role.uint32_role = 21; }},
      {"start relay", 0x2021,
       [](ACC_C2S_Req& r) { r.msg_start_publish_cdn.msg_relay = {1, 2, "url", "main", 3}; }},
      {"stop relay", 0x2023,
       [](ACC_C2S_Req& r) { r.msg_stop_publish_cdn.msg_relay = {1, 2, "", "sub", 3}; }},
      {"start mix", 0x2025,
       [](ACC_C2S_Req& r) {
         auto& m = r.msg_start_mcu_mix;
         m.uint64_request_time = 1700000000001;
         m.output_session_id = "session";
         m.msg_output_stream = {"out", 1, 1280, 720, 15, 900, 2, 0x102030, 7,
                                "img", 48000, 64, 2, "extra", 9};
         // The streams vary which fields are zero, and the last one ends in -7, so the sign of
         // that field has to survive the trip.
         m.rpt_msg_input_stream = {Wn_McuMixInputStream{"r", "u", 1, 320, 180, 5, 6, 2, 0},
                                   Wn_McuMixInputStream{"r", "v", 0, 0, 0, 0, 0, 3, 4},
                                   Wn_McuMixInputStream{"r", "w", 0, 10, 10, 0, 0, 1, -7}};
       }},
      {"stop mix", 0x2027, [](ACC_C2S_Req& r) { r.msg_stop_mcu_mix = {1700000000002, "s", 1}; }},
      {"start publishing", 0x2029,
       [](ACC_C2S_Req& r) { r.msg_start_publishing = {1700000000003, "s", "stream", 2}; }},
      {"stop publishing", 0x202B,
       [](ACC_C2S_Req& r) { r.msg_stop_publishing = {1700000000004, "s"}; }},
      {"full list", 0x210C, [](ACC_C2S_Req& r) { r.msg_video_full_list.uint32_seq = 99; }},
      {"custom message", 0x2401,
       [](ACC_C2S_Req& r) { r.msg_custom_cmd_msg.str_data = std::string("a\0b", 3); }},
  };
}

// Runs the whole request table from client to service. The received record is given nothing but
// the command, so whatever else the comparison covers must have been read from the bytes.
TEST(SignalMirrorCodecTest, ClientRequestsReadBackByTheService) {
  for (const Filled& c : Requests()) {
    SCOPED_TRACE(c.name);
    ACC_C2S_Req sent;
    sent.command = c.command;
    sent.uint32_sdkappid = kAppId;
    // Rows without content have no function, and calling an empty std::function would throw.
    if (c.fill) c.fill(sent);
    const auto bytes = EncodeRecord(sent);
    // The encoder's result can be empty, so the test stops here rather than dereference it in the
    // lines below.
    ASSERT_TRUE(bytes);
    ExpectProtocAccepts(*bytes);
    ACC_C2S_Req received;
    received.command = c.command;
    ASSERT_TRUE(MirrorDecodeRequest(*bytes, &received)) << Hex(*bytes);
    EXPECT_EQ(sent, received);
  }
}

// The same trip as for the requests, for the answers a client gives to service pushes, with
// MirrorDecodePushAnswer as the reader.
TEST(SignalMirrorCodecTest, ClientPushAnswersReadBackByTheService) {
  struct Case {
    uint32_t command;
    std::function<void(ACC_S2C_Rsp&)> fill;
  };
  // Rows with nullptr check that an answer with no content beyond the app id is still written and
  // accepted.
  const std::vector<Case> cases = {
      {0x2101, nullptr},
      {0x2103, nullptr},
      {0x2105, [](ACC_S2C_Rsp& r) { r.msg_iframe_push.uint32_type = 2; }},
      {0x2107,
       [](ACC_S2C_Rsp& r) {
         // Both entries start with 42 and differ in the second number, so they must stay two
         // entries. The second also has an empty list.
         r.msg_arq_push.rpt_msg_arq = {ArqRsp{42, 2, {ArqSeq{5, 0}, ArqSeq{6, 0}}},
                                       ArqRsp{42, 1, {}}};
       }},
      {0x2109, nullptr},
      {0x210B, nullptr},
      {0x2301, [](ACC_S2C_Rsp& r) { r.msg_sub_packet_push = {77, 3}; }},
      {0x2404, [](ACC_S2C_Rsp& r) { r.msg_custom_cmd_msg_push = {42, 7, 0x7FFFFFFF}; }},
      {0x210F, nullptr},
  };
  for (const Case& c : cases) {
    // The trace prints the command in decimal, so a failure for 0x2101 is reported as 8449.
    SCOPED_TRACE(c.command);
    ACC_S2C_Rsp sent;
    sent.command = c.command;
    sent.uint32_sdkappid = kAppId;
    if (c.fill) c.fill(sent);
    const auto bytes = EncodeRecord(sent);
    ASSERT_TRUE(bytes);
    ExpectProtocAccepts(*bytes);
    ACC_S2C_Rsp received;
    received.command = c.command;
    ASSERT_TRUE(MirrorDecodePushAnswer(*bytes, &received)) << Hex(*bytes);
    EXPECT_EQ(sent, received);
  }
}

// The opposite direction: the service's encoder writes and the client's DecodeRecord reads, again
// into a record that holds only the command.
TEST(SignalMirrorCodecTest, ServiceRepliesReadByTheClient) {
  struct Case {
    uint32_t command;
    std::function<void(ACC_C2S_Rsp&)> fill;
  };
  // Rows with nullptr matter here because some replies carry just an empty sub-message, and the
  // client must accept that as a complete reply.
  const std::vector<Case> cases = {
      {0x2002,
       [](ACC_C2S_Rsp& r) {
         r.msg_enter_room = {1, 1234, 3, 56, 5, {}, 1, 9, {987654321012, 3, 1700000000000}};
         // The second name is 1024 characters long and its other numbers are zero, while the first
         // entry is short and filled, so both long texts and zero values pass through the list.
         r.msg_enter_room.rpt_msg_user_list = {UserAccount{10, "alice", 1, 0x0F},
                                               UserAccount{11, std::string(1024, 'b'), 0, 0}};
       }},
      {0x2004,
       [](ACC_C2S_Rsp& r) {
         auto& h = r.msg_heart_beat;
         h.str_param1 = "p";
         h.msg_time_sync = {5555, 2, 1700000000500};
         h.uint32_expect_pkg = 500;
         h.uint32_real_pkg = 480;
         h.msg_audio_stat = {100, 98, 1, 1, 0};
         // More received than expected is passed on as it came.
         h.rpt_msg_video_stat = {Video{100, 120, 0, 0, 0, 15, 2}, Video{50, 40, 5, 3, 2, 10, 3}};
         h.msg_qos_value9 = {9};
         h.msg_qos_value10 = {10};
       }},
      {0x2008, nullptr},
      {0x200C, [](ACC_C2S_Rsp& r) { r.msg_iframe.uint32_param1 = 1; }},
      {0x2010,
       [](ACC_C2S_Rsp& r) {
         // The two sequence entries differ in their second number, 0 and 1, so that number has to
         // be read per entry. The last answer has no sequences at all.
         r.msg_arq.rpt_msg_arq = {ArqRsp{42, 1, {ArqSeq{5, 0}, ArqSeq{6, 1}}}, ArqRsp{43, 2, {}}};
       }},
      {0x201C, [](ACC_C2S_Rsp& r) { r.msg_send_custom_json_cmd.str_res = std::string(2048, 'r'); }},
      {0x210D,
       [](ACC_C2S_Rsp& r) {
         r.msg_video_full_list = {8, 0, {SyncUserState{10, 0, "alice", 20, 1},
                                         SyncUserState{11, 3, "bob", 21, 2}}};
       }},
      {0x2402, [](ACC_C2S_Rsp& r) { r.msg_custom_cmd_msg = {42, 7, 8}; }},
      {0x2006, nullptr},
      {0x202C, nullptr},
      {0x201E, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ACC_C2S_Rsp sent;
    sent.command = c.command;
    sent.uint32_sdkappid = kAppId;
    if (c.fill) c.fill(sent);
    // The mirror encoder returns a plain string rather than a result that may be empty, so no
    // check is needed before using the bytes.
    const std::string bytes = MirrorEncodeReply(sent);
    ExpectProtocAccepts(bytes);
    ACC_C2S_Rsp received;
    received.command = c.command;
    ASSERT_TRUE(DecodeRecord(bytes, &received)) << Hex(bytes);
    EXPECT_EQ(sent, received);
  }
}

// Covers what the service sends unasked. MirrorEncodePush writes and the client's DecodeRecord
// reads into an ACC_S2C_Req.
TEST(SignalMirrorCodecTest, ServicePushesReadByTheClient) {
  struct Case {
    uint32_t command;
    std::function<void(ACC_S2C_Req&)> fill;
  };
  const std::vector<Case> cases = {
      {0x2100,
       [](ACC_S2C_Req& r) {
         r.msg_qos_push.msg_audio_qos = {1, 32000, 40, 20, 5, 64000};
         // The first entry sets all nine numbers and the second leaves several at zero, so nothing
         // from the first may leak into the second.
         r.msg_qos_push.rpt_msg_video_qos = {QosPushVideo{2, 1024000, 15, 10, 200000, 1, 1280,
                                                          720, 1},
                                             QosPushVideo{3, 204800, 10, 0, 0, 0, 320, 180, 0}};
       }},
      {0x2102,
       [](ACC_S2C_Req& r) {
         r.msg_user_list_push.rpt_msg_user_list = {UserAccount{10, "alice", 1, 0x0F}};
       }},
      {0x2104,
       [](ACC_S2C_Req& r) {
         // Unlike the request rows for 0x200B, this push fills the key frame list and the ack list
         // together, so both must be readable from one message.
         r.msg_iframe_push.uint32_type = 2;
         r.msg_iframe_push.rpt_msg_iframe = {StreamKey{42, 2}};
         r.msg_iframe_push.rpt_msg_rps_ack = {RpsAck{42, 2, 7, 3, 1, 0x8001}};
       }},
      {0x2106,
       [](ACC_S2C_Req& r) {
         // 4000000000 is above 2147483647, the largest signed 32-bit number, so the sequence has
         // to be kept unsigned.
         r.msg_arq_push.rpt_msg_arq = {ArqReq{42, 2, {100, 101, 4000000000u}}};
       }},
      {0x2108,
       [](ACC_S2C_Req& r) {
         r.msg_inc_sync_user_status_push = {SyncUserState{77, 4, "carol", 21, 2}, 17};
       }},
      {0x210A, [](ACC_S2C_Req& r) { r.msg_kick_out_push = {3, "kicked"}; }},
      {0x2300,
       [](ACC_S2C_Req& r) { r.msg_sub_packet_push = {5, 3, 2, std::string(1500, '\x7D')}; }},
      {0x2403, [](ACC_S2C_Req& r) { r.msg_custom_cmd_msg_push.str_data = "hello"; }},
      {0x210E, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ACC_S2C_Req sent;
    sent.command = c.command;
    sent.uint32_sdkappid = kAppId;
    if (c.fill) c.fill(sent);
    const std::string bytes = MirrorEncodePush(sent);
    ExpectProtocAccepts(bytes);
    ACC_S2C_Req received;
    received.command = c.command;
    ASSERT_TRUE(DecodeRecord(bytes, &received)) << Hex(bytes);
    EXPECT_EQ(sent, received);
  }
}

// Heads name their own type in field 1, so the received head starts out blank, unlike the bodies,
// which need their command set first. The custom message type appears in both lists because either
// side may send it.
TEST(SignalMirrorCodecTest, HeadsBothWays) {
  // Creates three blank heads; each then gets a type and only the sub-head that belongs to that
  // type.
  std::vector<ACCHead> client_heads(3);
  client_heads[0].uint32_type = ACCHead::kTypeRequest;
  client_heads[0].req_head = {9, 0x2001, 1234567890123, 4321, 0, 0, "signature", "token"};
  client_heads[1].uint32_type = ACCHead::kTypePushAnswer;
  client_heads[1].push_rsp_head = {10, 0x2103, 1234567890123, 77, 88, ""};
  client_heads[2].uint32_type = ACCHead::kTypeCustomMessage;
  client_heads[2].msg_head = {7, 11, 0x2401, 1234567890123, 4321, 77, 88, "", 1, 1, 600, 0, ""};
  for (const ACCHead& head : client_heads) {
    SCOPED_TRACE(head.uint32_type);
    const auto bytes = EncodeRecord(head);
    ASSERT_TRUE(bytes);
    ExpectProtocAccepts(*bytes);
    ACCHead received;
    ASSERT_TRUE(MirrorDecodeHead(*bytes, &received));
    EXPECT_EQ(head, received);
  }

  std::vector<ACCHead> service_heads(3);
  service_heads[0].uint32_type = ACCHead::kTypeReply;
  // The negative code checks that the sign survives from the service's encoder to the client's
  // decoder.
  service_heads[0].rsp_head = {9, 0x2002, 1234567890123, -100533, "overloaded", 0x0100007F, 50000};
  service_heads[1].uint32_type = ACCHead::kTypePush;
  service_heads[1].push_head = {3, 0x2102, 1234567890123, 4321, 77, 88};
  service_heads[2].uint32_type = ACCHead::kTypeCustomMessage;
  service_heads[2].msg_head = {7, 12, 0x2403, 555, 4321, 77, 88, "t", 1, 0, 601, -3, "no"};
  for (const ACCHead& head : service_heads) {
    SCOPED_TRACE(head.uint32_type);
    const std::string bytes = MirrorEncodeHead(head);
    ExpectProtocAccepts(bytes);
    ACCHead received;
    ASSERT_TRUE(DecodeRecord(bytes, &received));
    EXPECT_EQ(head, received);
  }
}

}  // namespace
}  // namespace zomirel::test
