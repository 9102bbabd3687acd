/*
 * Checks the report body as a whole: its text and its bytes when empty, when almost fully set, and
 * in the special cases of its lists. A test fills its own body, encodes it through Encoded and
 * compares protoc's decoding with a listing written by hand. Expected text is mostly built from
 * the nested messages' own ToString, so these tests pin the body's labels and order rather than
 * the nested formats.
 */
#include "basic/module/report/ReqBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProtocDecode.h"

namespace zomirel::report {
namespace req_body_test {

using Bytes = std::vector<uint8_t>;
using test::ProtocDecodeRaw;

// Cuts the storage to the written length, so the bytes can be compared directly and an empty
// vector means an empty encoding.
Bytes Encoded(const ReqBody& body) {
  Bytes storage(4096);
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  EXPECT_TRUE(body.Encode(&out));
  storage.resize(out.position);
  return storage;
}

TEST(ReqBodyTest, EmptyBodyPrintsEveryLabelAndEncodesNothing) {
  ReqBody body;
  EXPECT_EQ(body.ToString(),
            "ReqBody:( sdk_appid:NULL user_info:NULL basic_info:NULL clientIP:NULL accIP:NULL"
            " accPort:NULL timestamp:NULL seq:NULL path_enter_room:NULL path_exit_room:NULL"
            " path_publish_cdn:NULL local_statistics:NULL path_recv_video:NULL"
            " path_recv_audio:NULL quality_statistics:NULL) error_code_list:NULL)");
  EXPECT_TRUE(Encoded(body).empty());
}

// Leaves just path_exit_room unset, which is why the decoding has no field 10 and the text shows
// NULL for it.
TEST(ReqBodyTest, FullBodyEncodesFieldForFieldAndPrintsInItsTextOrder) {
  ReqBody body;
  body.set_sdk_appid(1400);
  UserInfo me;
  me.set_identifier("me");
  me.set_tinyid(9);
  body.set_user_info(me);
  basic_info device;
  device.set_os_type(-1);
  body.set_basic_info(device);
  body.set_accIP(11);
  body.set_clientIP(22);
  body.set_accPort(8000);
  body.set_timestamp(1700000000123ull);
  body.set_seq(5);
  path_enter_room enter;
  enter.set_start_time(100);
  // A negative result travels sign-extended: -3 appears below as 2^64 - 3, or
  // 18446744073709551613.
  enter.set_end_ret(-3);
  body.set_path_enter_room(enter);
  path_recv_video video;
  UserInfo remote;
  remote.set_tinyid(42);
  video.set_user_info(remote);
  video.set_recv_first_udt(7);
  body.add_path_recv_video(video);
  quality_statistics stats;
  stats.set_stream_type(1);
  stats.set_audio_quality(3);
  stats.set_video_avg_fps(30);
  body.add_quality_statistics(stats);
  body.set_room_id("room-9");
  path_publish_cdn_list cdn;
  path_publish_cdn operation;
  operation.set_uint32_seq(1);
  operation.set_int32_end_ret(-1);
  cdn.add_path_publish_cdn_info(operation);
  body.set_path_publish_cdn(cdn);
  path_recv_audio audio;
  audio.set_play_first_frame_time(55);
  body.add_path_recv_audio(audio);
  body.set_report_value_50003(3);
  body.add_error_code(-1);
  body.add_error_code(1103);
  local_statistics local;
  local.set_echo_time(4);
  body.set_local_statistics(local);

  EXPECT_EQ(ProtocDecodeRaw(Encoded(body)),
            "1: 1400\n"
            "2 {\n  1: \"me\"\n  2: 9\n}\n"
            "3 {\n  2: 4294967295\n}\n"
            "4: 11\n5: 22\n6: 8000\n7: 1700000000123\n8: 5\n"
            "9 {\n  1: 100\n  20: 18446744073709551613\n}\n"
            "11 {\n  1 {\n    2: 42\n  }\n  2: 7\n}\n"
            "12 {\n  2: 30\n  8: 3\n  20: 1\n}\n"
            "13: \"room-9\"\n"
            "14 {\n  1 {\n    1: 1\n    5: 18446744073709551615\n  }\n}\n"
            "15 {\n  4: 55\n}\n"
            "16: 3\n"
            "17: 18446744073709551615\n17: 1103\n"
            "18 {\n  1: 4\n}\n");

  // room_id and report_value_50003 are not printed; clientIP comes before
  // accIP; the lists follow the single messages.
  EXPECT_EQ(body.ToString(),
            "ReqBody:( sdk_appid:1400 user_info:" + me.ToString() +
                " basic_info:" + device.ToString() +
                " clientIP:22 accIP:11 accPort:8000 timestamp:1700000000123 seq:5"
                " path_enter_room:" + enter.ToString() +
                " path_exit_room:NULL path_publish_cdn:" + cdn.ToString() +
                " local_statistics:" + local.ToString() +
                " path_recv_video:" + video.ToString() +
                " path_recv_audio:" + audio.ToString() +
                " quality_statistics:" + stats.ToString() + ") error_code_list: -1 1103)");
}

TEST(ReqBodyTest, ErrorCodesGoOutSignedInListOrder) {
  ReqBody body;
  body.add_error_code(-1);
  body.add_error_code(1103);
  // The tag of field 17 as a varint is 17 << 3 = 136, or 0x88 0x01, and it is repeated before each
  // code because the list is not packed. The -1 takes ten bytes, nine 0xFF and 0x01; 1103 is 8 *
  // 128 + 79, hence 0xCF 0x08.
  EXPECT_EQ(Encoded(body), (Bytes{0x88, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0x01, 0x88, 0x01, 0xCF, 0x08}));
  const std::string text = body.ToString();
  const std::string tail = ") error_code_list: -1 1103)";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap round and
  // substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ReqBodyTest, CdnListIsSentOnlyWhenItHoldsAnOperation) {
  ReqBody flagged_empty;
  flagged_empty.set_path_publish_cdn(path_publish_cdn_list());
  EXPECT_TRUE(Encoded(flagged_empty).empty());
  // The text goes by the flag while the wire goes by the content, so the empty list prints its own
  // inner label with NULL instead of a plain NULL after the outer one.
  EXPECT_NE(flagged_empty.ToString().find(" path_publish_cdn: path_publish_cdn_info:NULL "
                                          "local_statistics:"),
            std::string::npos)
      << flagged_empty.ToString();

  // Filled through the list itself, without the setter, it still goes out.
  ReqBody unflagged;
  path_publish_cdn operation;
  operation.set_uint32_optype(2);
  path_publish_cdn_list list;
  // The list is filled before it is assigned, so the operation reaches the body in a single copy.
  list.add_path_publish_cdn_info(operation);
  *unflagged.mutable_path_publish_cdn() = list;
  EXPECT_EQ(ProtocDecodeRaw(Encoded(unflagged)), "14 {\n  1 {\n    2: 2\n  }\n}\n");

  // Setting the body's own list keeps it.
  unflagged.set_path_publish_cdn(unflagged.path_publish_cdn());
  EXPECT_EQ(unflagged.path_publish_cdn().path_publish_cdn_info().size(), 1u);
}

TEST(ReqBodyTest, EmptyListsPrintTheirLabelOnceWithNull) {
  ReqBody body;
  path_recv_audio first;
  first.set_recv_first_udt(1);
  path_recv_audio second;
  second.set_recv_first_udt(2);
  body.add_path_recv_audio(first);
  body.add_path_recv_audio(second);
  const std::string text = body.ToString();
  // A list with entries repeats its label for each of them, while the empty lists on either side
  // show theirs once.
  EXPECT_NE(text.find(" path_recv_video:NULL path_recv_audio:" + first.ToString() +
                      " path_recv_audio:" + second.ToString() + " quality_statistics:NULL)"),
            std::string::npos)
      << text;
  // Each entry is a separate record under number 15, in the order added.
  EXPECT_EQ(ProtocDecodeRaw(Encoded(body)), "15 {\n  3: 1\n}\n15 {\n  3: 2\n}\n");
  EXPECT_EQ(body.Clear(), 0);
  // Clear has to empty the lists too, or entries of one report would carry over into the next.
  EXPECT_TRUE(body.path_recv_audio().empty());
}

}  // namespace
}  // namespace zomirel::report
