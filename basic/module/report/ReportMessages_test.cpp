// Every report message that follows the general rules, field for field: the
// tables below are the messages' published layouts (number, label, type), and
// each is checked against our text form and against protoc's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "basic/module/report/PingResult.h"
#include "basic/module/report/RspBody.h"
#include "basic/module/report/TraceRouterResult.h"
#include "basic/module/report/UserInfo.h"
#include "basic/module/report/basic_info.h"
#include "basic/module/report/local_statistics.h"
#include "basic/module/report/path_enter_room.h"
#include "basic/module/report/path_exit_room.h"
#include "basic/module/report/path_publish_cdn.h"
#include "basic/module/report/path_publish_cdn_list.h"
#include "basic/module/report/path_recv_audio.h"
#include "basic/module/report/path_recv_video.h"
#include "basic/module/report/quality_statistics.h"
#include "tests/support/ProtocDecode.h"

namespace zomirel::report {
namespace report_messages_test {

using Bytes = std::vector<uint8_t>;
using test::ProtocDecodeRaw;

// Encodes into a buffer much larger than these messages need, then cuts the storage to the bytes
// written, so an empty result means that nothing was encoded. EXPECT_TRUE does not stop the test:
// if Encode fails, whatever was written so far is still returned.
template <typename Message>
Bytes Encoded(const Message& message) {
  Bytes storage(8192);
  // This buffer points into storage, so the vector may be resized only after Encode has returned.
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  EXPECT_TRUE(message.Encode(&out));
  storage.resize(out.position);
  return storage;
}

// One row of a message table. It describes the same value three ways: how to store it, how the
// text form shows it and how the raw decoding shows it, and the three must agree. For a row
// numbered 0 the checks ignore raw.
template <typename Message>
struct FieldCase {
  // Holds its own separators, the colon and usually a leading space, because the expected text is
  // made by plain joining.
  std::string label;
  std::function<void(Message&)> set;  // stores a value distinct to the field
  std::string text;                   // the value as the text form prints it
  uint32_t number;                    // 0: kept off the wire
  // Ends with a newline, so that rows can be joined into a whole decoding.
  std::string raw;                    // protoc's lines for the field
};

// Line(3, "7") gives "3: 7" and a newline. The value goes in as it stands, so a string has to
// bring its own quotes.
std::string Line(uint32_t number, const std::string& value) {
  return std::to_string(number) + ": " + value + "\n";
}

// The value follows the field number, so two mixed-up fields cannot pass: number 6 stores
// 4000000006 and number 7 stores 4000000007. The member pointer fixes the type too, since a setter
// taking anything but const uint32_t& does not compile here.
template <typename M>
FieldCase<M> U32(uint32_t n, const char* label, void (M::*set)(const uint32_t&)) {
  const uint32_t v = 4000000000u + n;  // above int32, so a signed slip shows
  return {label, [set, v](M& m) { (m.*set)(v); }, std::to_string(v), n, Line(n, std::to_string(v))};
}

template <typename M>
FieldCase<M> U64(uint32_t n, const char* label, void (M::*set)(const uint64_t&)) {
  // These values need 41 bits, so a field stored or encoded in 32 bits would lose its upper part
  // and fail both comparisons.
  const uint64_t v = 1700000000000ull + n;  // above 32 bits
  return {label, [set, v](M& m) { (m.*set)(v); }, std::to_string(v), n, Line(n, std::to_string(v))};
}

template <typename M>
FieldCase<M> I32(uint32_t n, const char* label, void (M::*set)(const int32_t&)) {
  const int32_t v = -static_cast<int32_t>(n);  // negative: ten bytes on the wire
  // Protobuf sends a negative int32 sign-extended to 64 bits, and a raw decoding, which knows no
  // field types, prints the varint unsigned. Number 15 stores -15: the text shows -15, while the
  // wire value is 2^64 - 15, or 18446744073709551601.
  const uint64_t wire = static_cast<uint64_t>(static_cast<int64_t>(v));
  return {label, [set, v](M& m) { (m.*set)(v); }, std::to_string(v), n, Line(n, std::to_string(wire))};
}

template <typename M>
FieldCase<M> Str(uint32_t n, const char* label, void (M::*set)(const std::string&)) {
  // A raw decoding shows a length-delimited field as a nested message when its bytes happen to
  // parse as one. These do not: 's' reads as the tag of a group that is left unclosed, so the
  // value comes back as a quoted string. Other sample text needs the same property.
  const std::string v = "s" + std::to_string(n);
  return {label, [set, v](M& m) { (m.*set)(v); }, v, n, Line(n, "\"" + v + "\"")};
}

// A nested user with two fields set, as a message field numbered n.
template <typename M>
FieldCase<M> User(uint32_t n, const char* label, void (M::*set)(const UserInfo&)) {
  UserInfo user;
  user.set_identifier("u1");
  user.set_tinyid(77);
  return {label, [set, user](M& m) { (m.*set)(user); },
          "UserInfo:(identifier:u1 tinyid:77 role:NULL)", n,
          std::to_string(n) + " {\n  1: \"u1\"\n  2: 77\n}\n"};
}

// The title already contains the opening bracket. For UserInfo the result is
// "UserInfo:(identifier:NULL tinyid:NULL role:NULL)".
template <typename M>
std::string EmptyText(const std::string& title, const std::vector<FieldCase<M>>& fields) {
  std::string text = title;
  for (const auto& f : fields) text += f.label + "NULL";
  return text + ")";
}

// Takes the table by value because it sorts it: the caller's rows must keep their order, which is
// the order of the text form.
template <typename M>
std::string RawInNumberOrder(std::vector<FieldCase<M>> fields) {
  // Rows numbered 0 gather at the front and are then skipped by the loop.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  std::string raw;
  for (const auto& f : fields) {
    if (f.number != 0) raw += f.raw;
  }
  return raw;
}

// The general rules: nothing set encodes nothing and prints every label with
// NULL; every field set prints in table order and encodes in number order;
// each field alone encodes exactly itself; Clear forgets everything.
template <typename M>
void CheckGeneralRules(const std::string& title, const std::vector<FieldCase<M>>& fields) {
  // The tables all fail on the same lines below, so the trace is what tells which message a
  // failure belongs to.
  SCOPED_TRACE(title);
  M message;
  // Runs before any setter, so a default value that slipped onto the wire would show up here.
  EXPECT_TRUE(Encoded(message).empty());
  EXPECT_EQ(message.ToString(), EmptyText(title, fields));

  std::string text = title;
  for (const auto& f : fields) {
    // The setters pile up on one message, so the comparisons after the loop see all fields
    // together. A setter that disturbed another field would break them.
    f.set(message);
    text += f.label + f.text;
  }
  EXPECT_EQ(message.ToString(), text + ")");
  EXPECT_EQ(ProtocDecodeRaw(Encoded(message)), RawInNumberOrder(fields));

  for (const auto& f : fields) {
    // A fresh message for each row shows that a field's presence does not depend on its
    // neighbours. The label in the failure output names the row.
    M alone;
    f.set(alone);
    EXPECT_EQ(ProtocDecodeRaw(Encoded(alone)), f.number != 0 ? f.raw : "") << f.label;
  }

  // Reuses the message with all its fields set, so Clear has to drop their presence as well as
  // their values: a field merely reset to 0 would print 0 instead of NULL.
  EXPECT_EQ(message.Clear(), 0);
  EXPECT_EQ(message.ToString(), EmptyText(title, fields));
  EXPECT_TRUE(Encoded(message).empty());
}

// The first label has no leading space, unlike the others, because it follows the bracket
// directly.
TEST(ReportMessagesTest, UserInfo) {
  using M = UserInfo;
  CheckGeneralRules<M>("UserInfo:(", {
      Str<M>(1, "identifier:", &M::set_identifier),
      U64<M>(2, " tinyid:", &M::set_tinyid),
      U32<M>(3, " role:", &M::set_role),
  });
}

TEST(ReportMessagesTest, BasicInfo) {
  using M = basic_info;
  // Written by hand because I32 does not fit this field. It prints as signed, but its wire value
  // is the 32-bit pattern: -1 becomes 4294967295, not the 18446744073709551615 of a sign-extended
  // int32.
  FieldCase<M> os_type{" os_type:", [](M& m) { m.set_os_type(-1); }, "-1", 2,
                       Line(2, "4294967295")};
  CheckGeneralRules<M>("basic_info:(", {
      Str<M>(1, "sdk_version:", &M::set_sdk_version),
      os_type,
      Str<M>(3, " device_name:", &M::set_device_name),
      Str<M>(4, " os_version:", &M::set_os_version),
      Str<M>(5, " package_name:", &M::set_package_name),
      U32<M>(6, " app_cpu:", &M::set_app_cpu),
      U32<M>(7, " sys_cpu:", &M::set_sys_cpu),
      U32<M>(8, " rtt:", &M::set_rtt),
      U32<M>(9, " memory:", &M::set_memory),
      U32<M>(10, " up_loss:", &M::set_up_loss),
      U32<M>(11, " task_cost:", &M::set_task_cost),
      U32<M>(12, " framework:", &M::set_framework),
      U32<M>(13, " scene:", &M::set_scene),
      U32<M>(14, " joining_duration:", &M::set_joining_duration),
      U32<M>(15, " audio_capture_cost:", &M::set_audio_capture_cost),
      U32<M>(16, " audio_play_cost:", &M::set_audio_play_cost),
      U32<M>(17, " network_type:", &M::set_network_type),
      U32<M>(18, " jitter:", &M::set_jitter),
      U32<M>(19, " gateway_rtt:", &M::set_gateway_rtt),
  });
}

TEST(ReportMessagesTest, PathEnterRoom) {
  using M = path_enter_room;
  // Tags from number 16 up take two bytes, since 16 << 3 is 128 and a varint byte holds at most
  // 127. Rows 16 to 20 therefore cover the longer tag together with negative values.
  CheckGeneralRules<M>("path_enter_room:(", {
      U64<M>(1, " start_time:", &M::set_start_time),
      U64<M>(2, " init_audio_start:", &M::set_init_audio_start),
      U64<M>(3, " init_audio_end:", &M::set_init_audio_end),
      U64<M>(4, " init_camera_start:", &M::set_init_camera_start),
      U64<M>(5, " init_camera_end:", &M::set_init_camera_end),
      U64<M>(6, " token_cmd_start:", &M::set_token_cmd_start),
      U64<M>(7, " token_cmd_end:", &M::set_token_cmd_end),
      U64<M>(8, " acc_ip_cmd_start:", &M::set_acc_ip_cmd_start),
      U64<M>(9, " acc_ip_cmd_end:", &M::set_acc_ip_cmd_end),
      U64<M>(10, " enter_room_cmd_start:", &M::set_enter_room_cmd_start),
      U64<M>(11, " enter_room_cmd_end:", &M::set_enter_room_cmd_end),
      U64<M>(12, " send_first_video:", &M::set_send_first_video),
      U64<M>(13, " recv_userlist:", &M::set_recv_userlist),
      U64<M>(14, " end_time:", &M::set_end_time),
      I32<M>(15, " audio_ret:", &M::set_audio_ret),
      I32<M>(16, " camera_ret:", &M::set_camera_ret),
      I32<M>(17, " token_cmd_ret:", &M::set_token_cmd_ret),
      I32<M>(18, " acc_ip_cmd_ret:", &M::set_acc_ip_cmd_ret),
      I32<M>(19, " enter_room_cmd_ret:", &M::set_enter_room_cmd_ret),
      I32<M>(20, " end_ret:", &M::set_end_ret),
  });
}

TEST(ReportMessagesTest, PathExitRoom) {
  using M = path_exit_room;
  // Rows 9 to 12 are signed results. Number 12 stores -12 and must decode as 18446744073709551604.
  CheckGeneralRules<M>("path_exit_room:(", {
      U64<M>(1, " start_time:", &M::set_start_time),
      U64<M>(2, " exit_room_cmd_start:", &M::set_exit_room_cmd_start),
      U64<M>(3, " exit_room_cmd_end:", &M::set_exit_room_cmd_end),
      U64<M>(4, " uninit_audio_start:", &M::set_uninit_audio_start),
      U64<M>(5, " uninit_audio_end:", &M::set_uninit_audio_end),
      U64<M>(6, " uninit_video_start:", &M::set_uninit_video_start),
      U64<M>(7, " uninit_video_end:", &M::set_uninit_video_end),
      U64<M>(8, " end_time:", &M::set_end_time),
      I32<M>(9, " uninit_audio_ret:", &M::set_uninit_audio_ret),
      I32<M>(10, " uninit_video_ret:", &M::set_uninit_video_ret),
      I32<M>(11, " exit_room_cmd_ret:", &M::set_exit_room_cmd_ret),
      I32<M>(12, " end_ret:", &M::set_end_ret),
  });
}

// The two messages share labels but not numbers: recv_first_udt is 2 for video and 3 for audio, so
// rows cannot be moved from one table to the other unchanged.
TEST(ReportMessagesTest, PathRecvVideoAndAudio) {
  using V = path_recv_video;
  CheckGeneralRules<V>("path_recv_video:(", {
      User<V>(1, " user_info:", &V::set_user_info),
      U64<V>(2, " recv_first_udt:", &V::set_recv_first_udt),
      U64<V>(3, " combine_first_frame:", &V::set_combine_first_frame),
      U64<V>(4, " decode_first_frame:", &V::set_decode_first_frame),
      U64<V>(5, " render_first_frame:", &V::set_render_first_frame),
      U64<V>(6, " start_enter_time:", &V::set_start_enter_time),
  });
  using A = path_recv_audio;
  CheckGeneralRules<A>("path_recv_audio:(", {
      User<A>(1, " user_info:", &A::set_user_info),
      U64<A>(2, " start_enter_room:", &A::set_start_enter_room),
      U64<A>(3, " recv_first_udt:", &A::set_recv_first_udt),
      U64<A>(4, " play_first_frame_time:", &A::set_play_first_frame_time),
  });
}

TEST(ReportMessagesTest, PathPublishCdn) {
  using M = path_publish_cdn;
  // The type prefix, as in uint32_seq, is part of the printed label and has to stay in the row.
  CheckGeneralRules<M>("path_publish_cdn:(", {
      U32<M>(1, " uint32_seq:", &M::set_uint32_seq),
      U32<M>(2, " uint32_optype:", &M::set_uint32_optype),
      U64<M>(3, " uint64_start_time:", &M::set_uint64_start_time),
      U64<M>(4, " uint64_end_time:", &M::set_uint64_end_time),
      I32<M>(5, " int32_end_ret:", &M::set_int32_end_ret),
  });
}

// The general rules do not fit here: the list prints no title or brackets of its own, and it
// repeats its label before each entry.
TEST(ReportMessagesTest, PathPublishCdnListHasNoTitle) {
  path_publish_cdn_list list;
  EXPECT_EQ(list.ToString(), " path_publish_cdn_info:NULL");
  EXPECT_TRUE(Encoded(list).empty());
  path_publish_cdn first;
  first.set_uint32_seq(1);
  path_publish_cdn second;
  second.set_uint32_seq(2);
  second.set_int32_end_ret(-1);
  list.add_path_publish_cdn_info(first);
  list.add_path_publish_cdn_info(second);
  EXPECT_EQ(list.ToString(), " path_publish_cdn_info:" + first.ToString() +
                                 " path_publish_cdn_info:" + second.ToString());
  EXPECT_EQ(ProtocDecodeRaw(Encoded(list)),
            "1 {\n  1: 1\n}\n1 {\n  1: 2\n  5: 18446744073709551615\n}\n");
}

TEST(ReportMessagesTest, LocalStatistics) {
  using M = local_statistics;
  // All rows are unsigned, audio_capture_db included: its 4000000003 must come back without a sign
  // in both forms.
  CheckGeneralRules<M>("local_statistics:(", {
      U32<M>(1, " echo_time:", &M::set_echo_time),
      U32<M>(2, " volume_type:", &M::set_volume_type),
      U32<M>(3, " audio_capture_db:", &M::set_audio_capture_db),
      U32<M>(4, " big_avg_capture_fps:", &M::set_big_avg_capture_fps),
      U32<M>(5, " big_avg_bitrate:", &M::set_big_avg_bitrate),
      U32<M>(6, " big_encoder_type:", &M::set_big_encoder_type),
      U32<M>(7, " big_encoder_res:", &M::set_big_encoder_res),
      U32<M>(8, " sub_avg_capture_fps:", &M::set_sub_avg_capture_fps),
      U32<M>(9, " sub_avg_bitrate:", &M::set_sub_avg_bitrate),
      U32<M>(10, " sub_encoder_type:", &M::set_sub_encoder_type),
      U32<M>(11, " sub_encoder_res:", &M::set_sub_encoder_res),
      U32<M>(12, " video_hw_encode_succeed:", &M::set_video_hw_encode_succeed),
      U32<M>(13, " audio_silent_strict:", &M::set_audio_silent_strict),
      U32<M>(14, " audio_avg_capture_energy:", &M::set_audio_avg_capture_energy),
  });
}

TEST(ReportMessagesTest, PingAndTraceResults) {
  using P = PingResult;
  // max_rtt is printed between avg_rtt and loss but not sent.
  CheckGeneralRules<P>("PingResult:(", {
      Str<P>(1, " ping dest:", &P::set_ping_dest),
      U32<P>(2, " avg rtt:", &P::set_avg_rtt),
      FieldCase<P>{" max rtt:", [](P& m) { m.set_max_rtt(99); }, "99", 0, ""},
      U32<P>(3, " loss:", &P::set_loss),
  });

  PingResult hop;
  hop.set_ping_dest("10.0.0.1");
  hop.set_avg_rtt(12);
  using T = TraceRouterResult;
  CheckGeneralRules<T>("TraceRouterResult:(", {
      Str<T>(1, " trace_dest:", &T::set_trace_dest),
      FieldCase<T>{" trace_info:", [hop](T& m) { m.set_trace_info(hop); },
                   "PingResult:( ping dest:10.0.0.1 avg rtt:12 max rtt:NULL loss:NULL)", 2,
                   "2 {\n  1: \"10.0.0.1\"\n  2: 12\n}\n"},
  });
}

TEST(ReportMessagesTest, ReplyBodyText) {
  RspBody reply;
  // A hand-made message: 0x08 is the tag of field 1 as a varint, with value 3, and 0x12 is the tag
  // of field 2 as length-delimited, with two bytes to follow.
  Bytes input = {0x08, 0x03, 0x12, 0x02, 'n', 'o'};
  PbBuffer in{input.data(), static_cast<uint32_t>(input.size()), 0};
  // Stops the test on failure, since the text of a reply that did not decode says nothing.
  ASSERT_TRUE(reply.Decode(&in));
  EXPECT_EQ(reply.ToString(), "RspBody:( result:3 err_msg:no)");
}

TEST(ReportMessagesTest, NestedSettersCopyExactlyTheFieldsThatWereSet) {
  UserInfo user;
  // Only one of the three fields is set, so the copy has to carry over the absence of the other
  // two as well.
  user.set_tinyid(5);
  path_recv_video video;
  video.set_user_info(user);
  user.set_role(9);  // after the copy: not in the video's user
  EXPECT_EQ(video.user_info().ToString(), "UserInfo:(identifier:NULL tinyid:5 role:NULL)");
  EXPECT_FALSE(video.user_info().has_identifier());

  // Filling in place marks the nested message present.
  path_recv_audio audio;
  // No setter of the audio message itself is called, so the outer field 1 appears on the wire
  // purely because of the access through mutable_user_info.
  audio.mutable_user_info()->set_role(20);
  EXPECT_EQ(ProtocDecodeRaw(Encoded(audio)), "1 {\n  3: 20\n}\n");
}

// quality_statistics: both halves are encoded as far as they are set; the
// text shows the always-printed fields and then only the stream's half.
TEST(ReportMessagesTest, QualityStatisticsPrintsTheHalfOfItsStreamType) {
  using M = quality_statistics;
  // Pairs a row with the half it belongs to, since presence alone does not decide whether this
  // message prints a field.
  struct Entry {
    FieldCase<M> field;
    char half;  // 'v' video, 'a' audio
  };
  // Within each half the row order is the expected print order. Numbers 1, 17 and 20 are missing
  // because those fields are printed for all stream types and are handled separately below.
  const std::vector<Entry> halves = {
      {U32<M>(2, " video_avg_fps:", &M::set_video_avg_fps), 'v'},
      {U32<M>(3, " video_width:", &M::set_video_width), 'v'},
      {U32<M>(4, " video_height:", &M::set_video_height), 'v'},
      {U32<M>(5, " video_avg_bitrate:", &M::set_video_avg_bitrate), 'v'},
      {U32<M>(6, " video_block_time:", &M::set_video_block_time), 'v'},
      {U32<M>(7, " video_play_time:", &M::set_video_play_time), 'v'},
      {U32<M>(8, " audio_quality:", &M::set_audio_quality), 'a'},
      {U32<M>(9, " audio_block_time:", &M::set_audio_block_time), 'a'},
      {U32<M>(10, " audio_play_time:", &M::set_audio_play_time), 'a'},
      {U32<M>(11, " audio_play_db:", &M::set_audio_play_db), 'a'},
      {U32<M>(12, " video_quality:", &M::set_video_quality), 'v'},
      {U32<M>(15, " video_cache_time:", &M::set_video_cache_time), 'v'},
      {U32<M>(16, " audio_cache_time:", &M::set_audio_cache_time), 'a'},
      {U32<M>(21, " video_decoder_type:", &M::set_video_decoder_type), 'v'},
      {U32<M>(22, " recv_pkg_from_start:", &M::set_recv_pkg_from_start), 'v'},
      {U32<M>(23, " combine_frame_from_recv:", &M::set_combine_frame_from_recv), 'v'},
      {U32<M>(24, " decode_frame_from_combine:", &M::set_decode_frame_from_combine), 'v'},
      {U32<M>(25, " render_gap:", &M::set_render_gap), 'v'},
      {U32<M>(26, " video_block_count:", &M::set_video_block_count), 'v'},
      {U32<M>(27, " audio_block_count:", &M::set_audio_block_count), 'a'},
      {U32<M>(28, " audio_avg_bitrate:", &M::set_audio_avg_bitrate), 'a'},
      {U32<M>(29, " video_hw_decode_succeed:", &M::set_video_hw_decode_succeed), 'v'},
      {U32<M>(30, " video_black_screen_strict:", &M::set_video_black_screen_strict), 'v'},
      {U32<M>(31, " video_black_screen_subjective:", &M::set_video_black_screen_subjective), 'v'},
      {U32<M>(32, " audio_silent_strict:", &M::set_audio_silent_strict), 'a'},
      {U32<M>(33, " audio_avg_recv_bitrate:", &M::set_audio_avg_recv_bitrate), 'a'},
      {U32<M>(34, " audio_is_inbandfec_decode:", &M::set_audio_is_inbandfec_decode), 'a'},
      {U32<M>(35, " audio_inbandfec_recover_rate:", &M::set_audio_inbandfec_recover_rate), 'a'},
      {U32<M>(36, " audio_small_block_count:", &M::set_audio_small_block_count), 'a'},
      {U32<M>(37, " audio_medium_block_count:", &M::set_audio_medium_block_count), 'a'},
      {U32<M>(38, " audio_big_block_count:", &M::set_audio_big_block_count), 'a'},
      {U32<M>(39, " audio_small_block_time:", &M::set_audio_small_block_time), 'a'},
      {U32<M>(40, " audio_medium_block_time:", &M::set_audio_medium_block_time), 'a'},
      {U32<M>(41, " audio_big_block_time:", &M::set_audio_big_block_time), 'a'},
      {U32<M>(42, " video_feeling_block_time:", &M::set_video_feeling_block_time), 'v'},
      {U32<M>(43, " audio_avg_play_energy:", &M::set_audio_avg_play_energy), 'a'},
  };
  const FieldCase<M> user = User<M>(1, " user_info:", &M::set_user_info);
  const FieldCase<M> loss = U32<M>(17, " net_down_loss:", &M::set_net_down_loss);

  // With no stream type neither half is printed, not even as NULL labels, so EmptyText would give
  // the wrong expectation here.
  M empty;
  EXPECT_EQ(empty.ToString(), "quality_statistics:( user_info:NULL net_down_loss:NULL stream_type:NULL)");
  EXPECT_TRUE(Encoded(empty).empty());

  struct StreamCase {
    uint32_t stream_type;
    char half;
  };
  // Type 1 selects the audio half and 2 the video half. Type 7 is there to show that another set
  // value also falls to video.
  for (const StreamCase& s : {StreamCase{1, 'a'}, StreamCase{2, 'v'}, StreamCase{7, 'v'}}) {
    M stats;
    std::vector<FieldCase<M>> all = {user, loss};
    user.set(stats);
    loss.set(stats);
    stats.set_stream_type(s.stream_type);
    // This row needs no setter, because RawInNumberOrder reads only the number and the raw lines.
    // The field itself was set just above.
    all.push_back({" stream_type:", nullptr, "", 20, Line(20, std::to_string(s.stream_type))});
    // The closing bracket is left off until the comparison, so that the loop can go on appending
    // to the text.
    std::string text = "quality_statistics:(" + user.label + user.text + loss.label + loss.text +
                       " stream_type:" + std::to_string(s.stream_type);
    std::string empty_text = text;
    // Copied before the loop sets either half, so it has a stream type but none of the fields that
    // the type selects.
    M only_common = stats;
    for (const Entry& e : halves) {
      e.field.set(stats);
      // Goes into the raw expectation whichever half it belongs to, because encoding ignores the
      // stream type. Only the text below depends on it.
      all.push_back(e.field);
      if (e.half == s.half) {
        text += e.field.label + e.field.text;
        empty_text += e.field.label + "NULL";
      }
    }
    EXPECT_EQ(stats.ToString(), text + ")") << s.stream_type;
    // Once a type is set, the missing fields of its half do get a label with NULL, unlike those of
    // the other half.
    EXPECT_EQ(only_common.ToString(), empty_text + ")") << s.stream_type;
    const std::string raw = ProtocDecodeRaw(Encoded(stats));
    EXPECT_EQ(raw, RawInNumberOrder(all)) << s.stream_type;
    // Nested lines are indented, so a number right after a newline is a field of the outer
    // message. The first line has no newline before it, but that is the user_info block.
    for (const char* unused : {"\n13: ", "\n14: ", "\n18: ", "\n19: "}) {
      EXPECT_EQ(raw.find(unused), std::string::npos) << unused;
    }
  }

  // Without a stream type only the common fields show, though others encode.
  M untyped;
  // One field from each half: both must reach the wire, as 2 and 8, while neither shows in the
  // text.
  untyped.set_video_avg_fps(30);
  untyped.set_audio_quality(3);
  EXPECT_EQ(untyped.ToString(), "quality_statistics:( user_info:NULL net_down_loss:NULL stream_type:NULL)");
  EXPECT_EQ(ProtocDecodeRaw(Encoded(untyped)), "2: 30\n8: 3\n");
}

}  // namespace
}  // namespace zomirel::report
