/*
 * Builds mixing requests from small fixed fixtures and compares the resulting ids, URLs and JSON
 * with exact expected values. Bodies are mostly parsed back and checked member by member, with raw
 * text compared where number format or member order matters. Each test changes its own copy of a
 * fixture, and timestamps and event ids are passed in as arguments, so the request tests need no
 * clock. Only the event id counter keeps state between calls; its first value is therefore read in
 * a separate process.
 */
#include "qumo/src/Com/LiveTranscodingRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "basic/util/zog_platform_util.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace live_transcoding_request_test {

// Both bases end in a slash because the interface name is appended directly, and the suffix starts
// with a dot because the biz id is put straight in front of it.
MixEndpoints Endpoints() {
  MixEndpoints e;
  e.productionBase = "https://mix.example.test/v3/liveinterface/";
  e.testBase = "https://mix-test.example.test/v3/liveinterface/";
  e.pushDomainSuffix = ".push.example.test";
  return e;
}

// The local user is alice. streamId and lastSessionId stay empty, so her stream id has to be
// derived and a cancel body has no earlier session to name; tests that need either one set it
// themselves.
MixRoomValues Room() {
  MixRoomValues r;
  r.sdkAppId = 1400;
  r.userSig = "sig";
  r.privateMapKey = "pmk";
  r.roomId = "room9";
  r.userId = "alice";
  r.appId = 77;
  r.bizId = 55;
  return r;
}

// Only the id and rectangle are set. With no stream id or room id of its own, such a user gets an
// id derived from the room's values and counts as a main stream.
QumoMixUserInternal User(const std::string& id, int32_t x, int32_t y, int32_t w, int32_t h) {
  QumoMixUserInternal u;
  u.userId = id;
  u.x = x;
  u.y = y;
  u.width = w;
  u.height = h;
  return u;
}

// A 1280x720 canvas with the local user and one remote user. videoBitrate, streamId, mixExtraInfo
// and the background image are left alone so that the default paths run; tests of the explicit
// values fill them in.
QumoTranscodingConfigInternal Video720() {
  QumoTranscodingConfigInternal c;
  // Keep appId and bizId equal to those in Room(), so the expected appid, domain and id prefix
  // hold whichever of the two structures a builder reads.
  c.appId = 77;
  c.bizId = 55;
  c.videoWidth = 1280;
  c.videoHeight = 720;
  c.videoFramerate = 15;
  c.videoGOP = 2;
  // The leading zero digit and the letters make the expected text 0x0A0BFF depend on six-digit
  // padding and upper-case hex.
  c.backgroundColor = 0x0A0BFF;
  c.audioSampleRate = 48000;
  c.audioBitrate = 64;
  c.audioChannels = 2;
  // The order matters: it decides the image layers and the SEI region indexes. The rectangles sit
  // side by side, alice from x 0 to 640 and bob from 640 to 1280.
  c.mixUsers = {User("alice", 0, 0, 640, 360), User("bob", 640, 0, 640, 360)};
  return c;
}

// Covers the full video body: output parameters, the canvas input placed ahead of the users, and
// the SEI text nested inside it.
TEST(LiveTranscodingRequest, StartBodyWithCanvasDefaultBitrateAndSortedKeys) {
  std::string session;
  const std::string text = LiveTranscodingRequest::BuildStartMixJson(Room(), Endpoints(), Video720(),
                                                                    100, 200, &session);
  // Members are written in name order and doubles with six decimals.
  EXPECT_NE(text.find("\"output_param\":{\"output_audio_bitrate\":64,\"output_audio_channels\":2,"
                      "\"output_audio_sample_rate\":48000,\"output_stream_bitrate\":1632.000000,"
                      "\"output_stream_frame_rate\":15,\"output_stream_gop\":2,"),
            std::string::npos)
      << text;
  const JsonValue body = JsonValue::Parse(text);
  ASSERT_EQ(body.type, JsonValue::kObject);
  EXPECT_EQ(body["interface"].AsString(), "set_live_mix_transcoding");
  EXPECT_EQ(body["appid"].AsInt(), 77);
  EXPECT_EQ(body["path"].AsString(), "live");
  // The biz id 55 joined to the configured suffix.
  EXPECT_EQ(body["domain"].AsString(), "55.push.example.test");
  EXPECT_EQ(body["timestamp"].AsInt(), 100);
  EXPECT_EQ(body["event_id"].AsInt(), 200);
  EXPECT_EQ(body["use_mix_crop_center"].AsInt(), 1);
  // With no output id configured and no local stream id known, the output falls back to alice's
  // derived main id. The same string therefore appears as session, output stream and her own
  // input.
  const std::string derived = "55_" + zog_md5_hex("room9_alice_main");
  EXPECT_EQ(session, derived);
  EXPECT_EQ(body["session_id"].AsString(), derived);
  EXPECT_EQ(body["output_param"]["output_stream_type"].AsInt(), 0);
  EXPECT_EQ(body["output_param"]["output_stream_id"].AsString(), derived);
  EXPECT_FALSE(body["output_param"].HasMember("output_sei"));

  const JsonValue& inputs = body["input_stream_list"];
  // One canvas plus two users. The size is asserted first because the checks below index up to 2.
  ASSERT_EQ(inputs.ArraySize(), 3u);
  const JsonValue& canvas = inputs.At(0);
  EXPECT_EQ(canvas["input_stream_id"].AsString(), "canvas1");
  // The canvas takes layer 1 and the users follow in list order from 2, so alice gets 2 and bob 3.
  // Without a canvas the numbering starts at the first user.
  EXPECT_EQ(canvas["layout_params"]["image_layer"].AsInt(), 1);
  EXPECT_EQ(canvas["layout_params"]["input_type"].AsInt(), 3);
  EXPECT_EQ(canvas["layout_params"]["color"].AsString(), "0x0A0BFF");
  EXPECT_EQ(canvas["layout_params"]["image_width"].AsInt(), 1280);
  EXPECT_FALSE(canvas["layout_params"].HasMember("picture_url"));
  EXPECT_EQ(inputs.At(1)["layout_params"]["image_layer"].AsInt(), 2);
  EXPECT_EQ(inputs.At(1)["input_stream_id"].AsString(), derived);
  EXPECT_EQ(inputs.At(2)["layout_params"]["image_layer"].AsInt(), 3);
  EXPECT_EQ(inputs.At(2)["layout_params"]["location_x"].AsInt(), 640);
  EXPECT_EQ(inputs.At(2)["input_stream_id"].AsString(), "55_" + zog_md5_hex("room9_bob_main"));

  // mix_sei is a string that itself holds JSON, so it needs a second parse. Its regions list the
  // users alone, without the canvas, which puts bob at index 1 here but at index 2 among the
  // inputs.
  const JsonValue sei = JsonValue::Parse(body["mix_sei"].AsString());
  EXPECT_EQ(sei["ver"].AsString(), "1.0.0");
  EXPECT_EQ(sei["ts"].AsInt(), 100);
  EXPECT_EQ(sei["canvas"]["w"].AsInt(), 1280);
  ASSERT_EQ(sei["regions"].ArraySize(), 2u);
  EXPECT_EQ(sei["regions"].At(1)["uid"].AsString(), "bob");
  EXPECT_EQ(sei["regions"].At(1)["x"].AsInt(), 640);
  EXPECT_EQ(sei["regions"].At(1)["volume"].AsInt(), 0);
}

TEST(LiveTranscodingRequest, AudioOnlyOutputHasNoCanvasAndPureAudioUsersNoRectangle) {
  QumoTranscodingConfigInternal c = Video720();
  // Both sides must be zero for audio-only output; a single non-zero side still counts as video in
  // HasVideo.
  c.videoWidth = 0;
  c.videoHeight = 0;
  // Only alice is pure audio; bob keeps his rectangle, so the two kinds of user can be compared
  // within one audio-only output.
  c.mixUsers[0].pureAudio = true;
  c.mixExtraInfo = "extra";
  c.streamId = "out1";
  std::string session;
  const JsonValue body =
      JsonValue::Parse(LiveTranscodingRequest::BuildStartMixJson(Room(), Endpoints(), c, 1, 2, &session));
  // A stream id set in the configuration comes before the derived one and is also what the session
  // receives.
  EXPECT_EQ(session, "out1");
  EXPECT_EQ(body["output_param"]["output_stream_type"].AsInt(), 1);
  EXPECT_EQ(body["output_param"]["output_sei"].AsString(), "extra");
  EXPECT_FALSE(body["output_param"].HasMember("output_stream_gop"));
  EXPECT_FALSE(body["output_param"].HasMember("output_stream_frame_rate"));
  EXPECT_FALSE(body["output_param"].HasMember("output_stream_bitrate"));
  const JsonValue& inputs = body["input_stream_list"];
  ASSERT_EQ(inputs.ArraySize(), 2u);
  // No canvas entry takes layer 1 here, so the users get layers 1 and 2.
  EXPECT_EQ(inputs.At(0)["layout_params"]["image_layer"].AsInt(), 1);
  EXPECT_EQ(inputs.At(0)["layout_params"]["input_type"].AsInt(), 4);
  EXPECT_FALSE(inputs.At(0)["layout_params"].HasMember("image_width"));
  EXPECT_FALSE(inputs.At(0)["layout_params"].HasMember("location_x"));
  EXPECT_EQ(inputs.At(1)["layout_params"]["image_layer"].AsInt(), 2);
  const JsonValue sei = JsonValue::Parse(body["mix_sei"].AsString());
  EXPECT_FALSE(sei.HasMember("canvas"));
  // Region rectangles depend on the user, not on the output: alice loses hers for being pure
  // audio, while bob still has a width although the output has no video.
  EXPECT_FALSE(sei["regions"].At(0).HasMember("x"));
  EXPECT_TRUE(sei["regions"].At(1).HasMember("w"));
}

TEST(LiveTranscodingRequest, BackgroundImageAndExplicitBitrate) {
  QumoTranscodingConfigInternal c = Video720();
  c.backgroundImageUrl = "https://img.example.test/bg.png";
  c.videoBitrate = 900;
  // The session output is optional; a caller that does not need the id passes null.
  const JsonValue body =
      JsonValue::Parse(LiveTranscodingRequest::BuildStartMixJson(Room(), Endpoints(), c, 1, 2, nullptr));
  const JsonValue& layout = body["input_stream_list"].At(0)["layout_params"];
  // An image changes the canvas input type from 3 to 2 and adds picture_url, while the colour is
  // still sent along.
  EXPECT_EQ(layout["input_type"].AsInt(), 2);
  EXPECT_EQ(layout["picture_url"].AsString(), "https://img.example.test/bg.png");
  EXPECT_EQ(layout["color"].AsString(), "0x0A0BFF");
  // A configured bitrate is written as an integer, whereas the computed default goes out as a
  // double such as 1632.000000. The type check keeps the two forms apart.
  EXPECT_EQ(body["output_param"]["output_stream_bitrate"].type, JsonValue::kInt);
  EXPECT_EQ(body["output_param"]["output_stream_bitrate"].AsInt(), 900);
}

// Each side is raised on its own once either is non-zero, so 8x0 becomes 16x16 and 15x720 becomes
// 16x720. 0x0 has to stay as it is, because that is how audio-only output is recognised.
TEST(LiveTranscodingRequest, CanvasSidesRaisedToSixteenUnlessAudioOnly) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  } cases[] = {{8, 0, 16, 16}, {0, 1, 16, 16}, {0, 0, 0, 0}, {15, 720, 16, 720}, {320, 240, 320, 240}};
  for (const Case& k : cases) {
    QumoTranscodingConfigInternal c;
    c.videoWidth = k.w;
    c.videoHeight = k.h;
    LiveTranscodingRequest::NormaliseCanvas(&c);
    EXPECT_EQ(c.videoWidth, k.want_w) << k.w << "x" << k.h;
    EXPECT_EQ(c.videoHeight, k.want_h) << k.w << "x" << k.h;
  }
}

// Walks through the order in which an id is chosen: one carried by the user, then the known local
// main stream id, then biz id, underscore and the MD5 of room, user and main or aux.
TEST(LiveTranscodingRequest, StreamIdsOfUsersAndOutput) {
  MixRoomValues room = Room();
  QumoMixUserInternal alice = User("alice", 0, 0, 1, 1);
  QumoMixUserInternal sub = alice;
  sub.streamType = 2;
  QumoMixUserInternal carol = User("carol", 0, 0, 1, 1);
  // A user from another room is hashed with that room's id, so the text is other_carol_main and
  // not room9_carol_main.
  carol.roomID = "other";
  QumoMixUserInternal dave = User("dave", 0, 0, 1, 1);
  dave.streamId = "dave-own";

  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, alice), "55_" + zog_md5_hex("room9_alice_main"));
  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, sub), "55_" + zog_md5_hex("room9_alice_aux"));
  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, carol), "55_" + zog_md5_hex("other_carol_main"));
  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, dave), "dave-own");

  // The known id stands for alice's main stream only. Her sub stream must keep its derived aux id,
  // or both of her streams would be mixed under one id.
  room.streamId = "local-main";
  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, alice), "local-main");
  EXPECT_EQ(LiveTranscodingRequest::GetMixUserStreamId(room, sub), "55_" + zog_md5_hex("room9_alice_aux"));

  QumoTranscodingConfigInternal c;
  EXPECT_EQ(LiveTranscodingRequest::GetOutputStreamId(room, c), "local-main");
  room.streamId.clear();
  EXPECT_EQ(LiveTranscodingRequest::GetOutputStreamId(room, c), "55_" + zog_md5_hex("room9_alice_main"));
  QumoMixUserInternal own = alice;
  own.streamId = "alice-own";
  // The output takes the id carried by the local user's entry, found by user id and not by
  // position: dave comes first and has an id too, but is passed over.
  c.mixUsers = {dave, own};
  EXPECT_EQ(LiveTranscodingRequest::GetOutputStreamId(room, c), "alice-own");
}

// An explicit input type wins: 1, 2 and 3 give 0, 5 and 4 whatever the other fields say. With 0
// the type is derived, pure audio being tested before the sub stream, so a pure-audio sub stream
// gives 4 and not 5.
TEST(LiveTranscodingRequest, InputTypeTable) {
  struct Case {
    uint32_t input_type;
    bool pure_audio;
    uint32_t stream_type;
    int32_t want;
  } cases[] = {{1, true, 2, 0}, {2, false, 0, 5}, {3, false, 0, 4}, {0, true, 2, 4},
               {0, false, 2, 5}, {0, false, 0, 0}, {9, false, 1, 0}};
  for (const Case& k : cases) {
    QumoMixUserInternal u;
    u.inputType = k.input_type;
    u.pureAudio = k.pure_audio;
    u.streamType = k.stream_type;
    EXPECT_EQ(LiveTranscodingRequest::InputTypeOf(u), k.want) << k.input_type;
  }
}

// A cancel body lists one input, carrying the output's own stream id and a bare layer 1, instead
// of the canvas and users. session_id is an empty string until a last session is known.
TEST(LiveTranscodingRequest, CancelBodyNamesOutputAndLastSession) {
  MixRoomValues room = Room();
  room.streamId = "local-main";
  const JsonValue first = JsonValue::Parse(
      LiveTranscodingRequest::BuildCancelMixJson(room, Endpoints(), Video720(), 3, 4));
  EXPECT_EQ(first["session_id"].AsString(), "");
  EXPECT_EQ(first["output_param"]["output_stream_id"].AsString(), "local-main");
  ASSERT_EQ(first["input_stream_list"].ArraySize(), 1u);
  EXPECT_EQ(first["input_stream_list"].At(0)["input_stream_id"].AsString(), "local-main");
  EXPECT_EQ(first["input_stream_list"].At(0)["layout_params"].ToString(), "{\"image_layer\":1}");
  EXPECT_EQ(first["interface"].AsString(), "set_live_mix_transcoding");
  EXPECT_EQ(first["event_id"].AsInt(), 4);
  EXPECT_EQ(first["domain"].AsString(), "55.push.example.test");
  room.lastSessionId = "s1";
  const JsonValue second = JsonValue::Parse(
      LiveTranscodingRequest::BuildCancelMixJson(room, Endpoints(), Video720(), 3, 4));
  EXPECT_EQ(second["session_id"].AsString(), "s1");
}

// Reserved characters must not survive in the values: a raw & or = would start another query key
// and a raw # would end the query. A space becomes %20, not a plus sign.
TEST(LiveTranscodingRequest, UrlEscapesSignatureAndKey) {
  MixRoomValues room = Room();
  room.userSig = "a+b/c=&x=1";
  room.privateMapKey = "k y#";
  // At most the last four digits of the random number are sent, without padding: 12345 gives 2345
  // and 7 stays 7. Environment 0 selects the production base and 1 the test base.
  EXPECT_EQ(LiveTranscodingRequest::MakeRequestUrl(Endpoints(), 0, room, 12345),
            "https://mix.example.test/v3/liveinterface/set_live_mix_transcoding?sdkappid=1400"
            "&random=2345&usersig=a%2Bb%2Fc%3D%26x%3D1&parivMapKey=k%20y%23");
  EXPECT_EQ(LiveTranscodingRequest::MakeRequestUrl(Endpoints(), 1, Room(), 7),
            "https://mix-test.example.test/v3/liveinterface/set_live_mix_transcoding?sdkappid=1400"
            "&random=7&usersig=sig&parivMapKey=pmk");
}

// The three values sit under the mix object and are taken over verbatim, so the configuration must
// supply the trailing slash and the leading dot.
TEST(LiveTranscodingRequest, EndpointsComeFromServiceConfiguration) {
  const auto config = platform::ServiceConfig::FromText(
      R"({"mix":{"production_url":"https://p/v3/liveinterface/","test_url":"https://t/v3/liveinterface/","push_domain_suffix":".d"}})");
  const MixEndpoints e = MixEndpoints::FromServiceConfig(*config);
  EXPECT_EQ(e.productionBase, "https://p/v3/liveinterface/");
  EXPECT_EQ(e.testBase, "https://t/v3/liveinterface/");
  EXPECT_EQ(e.pushDomainSuffix, ".d");
}

TEST(LiveTranscodingRequest, ColourTextAndTimestamps) {
  // The top byte is dropped, so an alpha value does not reach the text, and zero is still padded
  // to six digits.
  EXPECT_EQ(LiveTranscodingRequest::ColorText(0xFFABCDEF), "0xABCDEF");
  EXPECT_EQ(LiveTranscodingRequest::ColorText(0), "0x000000");
  // The high word is cut off before the division: 0x2710 is 10000 ms, which gives 10 seconds, plus
  // 10.
  EXPECT_EQ(LiveTranscodingRequest::EventIdSeed(0x1'0000'2710ull), 10u + 10u);
  // Another test in this process may already have seeded and advanced the counter, so the first
  // value is checked only against a loose lower bound, and the step between two calls exactly.
  const uint32_t before = static_cast<uint32_t>(zof_getutctick()) / 1000 + 10;
  const uint32_t a = LiveTranscodingRequest::NextEventId();
  const uint32_t b = LiveTranscodingRequest::NextEventId();
  EXPECT_EQ(b, a + 1);
  // Seeded from the UTC clock at first use, never from zero.
  EXPECT_GT(a, before / 2);
}

// The counter is process-wide and seeded once, so the first value is read in
// a process of its own (re-run from the start, not forked from this one).
TEST(LiveTranscodingRequestDeathTest, FirstEventIdIsTheLow32BitsOfUtcMsOver1000Plus11) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1700000000000 modulo 2^32 is 3487918080, giving 3487918 seconds, a seed of 3487928 and a first
  // id of 3487929. Seeding again after the 5 second advance would give 3487934, so 3487930 shows
  // that the seed is taken once. The clock must be set before the first call, and the ids reach
  // the parent through stderr.
  EXPECT_EXIT(
      {
        test::FakeClock clock;
        clock.SetUtcMs(1700000000000);  // above 2^32 ms: only the low 32 bits count
        const uint32_t first = LiveTranscodingRequest::NextEventId();
        clock.AdvanceMs(5000);  // later uses only count on
        const uint32_t second = LiveTranscodingRequest::NextEventId();
        std::fprintf(stderr, "event ids %u %u\n", first, second);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "event ids 3487929 3487930\n");
}

// code takes precedence over ErrorCode, and the message comes from the member paired with the
// chosen code, which is why ErrorInfo is ignored in the -5 case. Anything unusable leaves code at
// 0, the same as success, so callers must look at parsed first.
TEST(LiveTranscodingRequest, RepliesInBothShapes) {
  struct Case {
    const char* text;
    bool parsed;
    int32_t code;
    const char* message;
  } cases[] = {
      {R"({"code":0,"message":"ok"})", true, 0, "ok"},
      {R"({"ErrorCode":0})", true, 0, ""},
      {R"({"ErrorCode":12,"ErrorInfo":"bad"})", true, 12, "bad"},
      {R"({"code":-5,"ErrorCode":0,"ErrorInfo":"x"})", true, -5, ""},
      {R"({"message":"no code"})", false, 0, ""},
      {R"({"code":"zero"})", false, 0, ""},
      {"not json", false, 0, ""},
      {"", false, 0, ""},
      {"[1,2]", false, 0, ""},
  };
  for (const Case& k : cases) {
    const MixReply r = LiveTranscodingRequest::ParseReply(k.text);
    EXPECT_EQ(r.parsed, k.parsed) << k.text;
    EXPECT_EQ(r.code, k.code) << k.text;
    EXPECT_EQ(r.message, k.message) << k.text;
  }
}

TEST(LiveTranscodingRequest, SummaryNamesTaskAndLayers) {
  const std::string s = LiveTranscodingRequest::BuildMixSummary(Room(), Video720(), 9);
  const std::string head = "task_id:9, pureAudioOutputStream:0, stream: ";
  // Must stop the test on a mismatch, since the rest of the text is parsed as JSON from the end of
  // this prefix.
  ASSERT_EQ(s.compare(0, head.size(), head), 0) << s;
  const JsonValue j = JsonValue::Parse(s.substr(head.size()));
  // The summary shows the configured bitrate, here 0 for unset, and not the computed default that
  // the start body sends.
  EXPECT_EQ(j["output_param"]["output_stream_bitrate"].AsInt(), 0);
  ASSERT_EQ(j["input_stream_list"].ArraySize(), 3u);
  EXPECT_EQ(j["input_stream_list"].At(0)["layout_params"].ToString(), "{\"image_layer\":1,\"input_type\":3}");
  EXPECT_EQ(j["input_stream_list"].At(2)["layout_params"]["image_layer"].AsInt(), 3);
  QumoTranscodingConfigInternal audio = Video720();
  audio.videoWidth = audio.videoHeight = 0;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(LiveTranscodingRequest::BuildMixSummary(Room(), audio, 1).rfind("task_id:1, pureAudioOutputStream:1", 0), 0u);
}

}  // namespace
}  // namespace zomirel
