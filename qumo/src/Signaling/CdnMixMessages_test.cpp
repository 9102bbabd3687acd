/*
 * Checks the cloud command encoders byte by byte and their log texts character by character.
 * Expected messages are assembled from the WireInt, WireLen and WireTag helpers in wire order,
 * then compared as hex with the result of EncodeRecord, so a changed field number, order or
 * omission shows up as a readable difference. Two tests cover the picture rules of the output and
 * input streams, one covers empty and default values in the requests, and the last one covers
 * ToString. The tests share the Output builder but no state.
 */
#include "qumo/src/Signaling/CdnMixMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WireBytes.h"

namespace zomirel {
namespace cdn_mix_messages_test {

using test::Bytes;
using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;
using test::WireTag;

// Leaves uint32_param14 and uint32_param15 at their defaults of 2 and 0, which is why the expected
// bytes below contain WireInt(14, 2) and WireInt(15, 0).
Wn_McuMixOutputStream Output(uint32_t width, uint32_t height) {
  Wn_McuMixOutputStream out;
  out.output_stream_id = "mix";
  out.output_stream_type = 1;
  out.output_stream_width = width;
  out.output_stream_height = height;
  out.output_stream_framerate = 15;
  out.output_stream_bitrate_kbps = 800;
  out.output_stream_gop = 2;
  out.output_stream_background_color = 0x101010;
  out.output_stream_background_image = "bg";
  out.output_stream_audio_samplerate = 48000;
  out.output_stream_audio_bitrate_kbps = 64;
  out.output_stream_audio_channels = 2;
  out.output_stream_extra_info = "x";
  return out;
}

// Splits the expected message into a head, an optional picture group and a tail, so each case
// shows that dropping the group leaves the other fields as they were.
TEST(CdnMixMessagesTest, OutputStreamLeavesOutPictureFieldsWithoutAnArea) {
  const std::string head = WireLen(1, "mix") + WireInt(2, 1);
  const std::string tail = WireLen(9, "bg") + WireInt(10, 48000) + WireInt(11, 64) +
                           WireInt(12, 2) + WireLen(13, "x") + WireInt(15, 0);
  // Field 14 stands directly after field 8 and ahead of the tail's field 9, matching the order the
  // encoder writes.
  auto picture = [](uint32_t w, uint32_t h) {
    return WireInt(3, w) + WireInt(4, h) + WireInt(5, 15) + WireInt(6, 800) + WireInt(7, 2) +
           WireInt(8, 0x101010) + WireInt(14, 2);
  };
  struct Case {
    uint32_t width, height;
    bool has_picture;
  };
  // 65536 × 65536 wraps to 0 in 32 bits, as the service computes it.
  const std::vector<Case> cases = {
      {1280, 720, true}, {0, 720, false}, {1280, 0, false}, {65536, 65536, false}, {1, 1, true}};
  // 1 × 1 is the smallest area that still counts as a picture.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string expected = head + (c.has_picture ? picture(c.width, c.height) : "") + tail;
    // A failed encoding turns into the text "failed", so the comparison reports a mismatch instead
    // of reading an empty result.
    EXPECT_EQ(Hex(expected), Hex(EncodeRecord(Output(c.width, c.height)).value_or("failed")));
  }
}

TEST(CdnMixMessagesTest, InputStreamLeavesOutPictureFieldsForNoPictureOrNoArea) {
  // Fills the record by position: stream type 1, location 10,20 and z-order 3 stay fixed while
  // size and kind vary.
  auto input = [](uint32_t w, uint32_t h, int32_t type) {
    return Wn_McuMixInputStream{"r1", "u1", 1, w, h, 10, 20, 3, type};
  };
  // Assumes 320 × 180, so only the cases with that size may use it.
  const std::string picture = WireInt(3, 1) + WireInt(4, 320) + WireInt(5, 180) +
                              WireInt(6, 10) + WireInt(7, 20);
  struct Case {
    const char* name;
    Wn_McuMixInputStream record;
    std::string expected;
  };
  const std::string names = WireLen(1, "r1") + WireLen(2, "u1");
  // The kinds 0, 1 and -1 show that only kind 4 suppresses the picture by itself. The z-order and
  // kind are expected in every case, and the negative kind spells out its varint bytes by hand
  // after the tag.
  const std::vector<Case> cases = {
      {"picture", input(320, 180, 0), names + picture + WireInt(8, 3) + WireInt(9, 0)},
      {"no picture kind", input(320, 180, 4), names + WireInt(8, 3) + WireInt(9, 4)},
      {"zero width", input(0, 180, 0), names + WireInt(8, 3) + WireInt(9, 0)},
      {"zero height", input(320, 0, 1), names + WireInt(8, 3) + WireInt(9, 1)},
      {"negative kind: a five-byte varint", input(320, 180, -1),
       names + picture + WireInt(8, 3) + WireTag(9, 0) + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.expected), Hex(EncodeRecord(c.record).value_or("failed")));
  }
}

// Also pins the small stop and publishing requests, whose fields are all written in ascending
// order.
TEST(CdnMixMessagesTest, StartMixWithoutInputsHasNoField4AndRelayWritesEmptyAddress) {
  Wn_StartMcuMixReq mix;
  mix.uint64_request_time = 1700000000123;
  mix.output_session_id = "s";
  mix.msg_output_stream = Output(0, 0);
  // Encoded on its own first, then wrapped as the length-delimited field 3, since a nested message
  // is its own bytes behind a tag and a length.
  const std::string output = EncodeRecord(mix.msg_output_stream).value_or("failed");
  EXPECT_EQ(Hex(WireInt(1, 1700000000123) + WireLen(2, "s") + WireLen(3, output)),
            Hex(EncodeRecord(mix).value_or("failed")));

  // Only the app id is set, so the rest shows the defaults: zeros, an empty URL and the name
  // "main".
  RelayParam relay;
  relay.uint32_appid = 1;
  EXPECT_EQ(Hex(WireInt(1, 1) + WireInt(2, 0) + WireLen(3, "") + WireLen(4, "main") +
                WireInt(5, 0)),
            Hex(EncodeRecord(relay).value_or("failed")));

  EXPECT_EQ(Hex(WireInt(1, 5) + WireLen(2, "sid") + WireInt(3, 1)),
            Hex(EncodeRecord(Wn_StopMcuMixReq{5, "sid", 1}).value_or("failed")));
  EXPECT_EQ(Hex(WireInt(1, 5) + WireLen(2, "sid") + WireLen(3, "stream") + WireInt(4, 2)),
            Hex(EncodeRecord(Wn_StartPublishingReq{5, "sid", "stream", 2}).value_or("failed")));
  // An empty session id still produces field 2 with length 0.
  EXPECT_EQ(Hex(WireInt(1, 5) + WireLen(2, "")),
            Hex(EncodeRecord(Wn_StopPublishingReq{5, ""}).value_or("failed")));
}

TEST(CdnMixMessagesTest, TextForms) {
  Wn_StartMcuMixReq mix;
  // The largest uint64_t value, which would come out wrong if the time passed through a signed or
  // 32-bit type.
  mix.uint64_request_time = 18446744073709551615ULL;
  mix.output_session_id = "s1";
  mix.msg_output_stream = Output(1280, 720);
  // Set to a value that must not appear in the expected text, because ToString leaves this field
  // out.
  mix.msg_output_stream.uint32_param15 = 9;
  mix.rpt_msg_input_stream = {Wn_McuMixInputStream{"r1", "u1", 1, 320, 180, 10, 20, 3, -1},
                              Wn_McuMixInputStream{"r2", "u2", 0, 0, 0, 0, 0, 1, 4}};
  // The background colour 0x101010 is printed in decimal: 16 × 65536 + 16 × 256 + 16 = 1052688.
  // The second input has no size and kind 4, yet all its fields are expected in the text.
  EXPECT_EQ(
      "Wn_StartMcuMixReq outputStream( uint64_request_time:18446744073709551615"
      " output_session_id:s1 output_stream_id:mix output_stream_type:1"
      " output_stream_width:1280 output_stream_height:720 output_stream_framerate:15"
      " output_stream_bitrate_kbps:800 output_stream_gop:2"
      " output_stream_background_color:1052688 output_stream_background_image:bg"
      " output_stream_audio_samplerate:48000 output_stream_audio_bitrate_kbps:64"
      " output_stream_audio_channels:2 output_stream_extra_info:x)"
      "inputStream( str_roomid:r1 str_userid:u1 stream_type:1 image_width:320"
      " image_height:180 location_x:10 location_y:20 image_zorder:3 input_type:-1)"
      "inputStream( str_roomid:r2 str_userid:u2 stream_type:0 image_width:0"
      " image_height:0 location_x:0 location_y:0 image_zorder:1 input_type:4)",
      Wn_StartMcuMixReq::ToString(mix));
  EXPECT_EQ("Wn_StopMcuMixReq( uint64_request_time:5 uint64_session_id:sid output_stream_type:1)",
            Wn_StopMcuMixReq::ToString({5, "sid", 1}));
  EXPECT_EQ(
      "Wn_StartPublishingReq( uint64_request_time:5 str_session_id:sid str_stream_id:st"
      " stream_type:2)",
      Wn_StartPublishingReq::ToString({5, "sid", "st", 2}));
  // The empty braces build a default request, giving 0 for the time and nothing after the last
  // label.
  EXPECT_EQ("Wn_StopPublishingReq( uint64_request_time:0 str_session_id:)",
            Wn_StopPublishingReq::ToString({}));
}

}  // namespace
}  // namespace zomirel
