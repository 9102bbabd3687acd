// Cloud mixing, CDN relay and publishing of the room core against the
// loopback service (the MCU road: the access server's serialised cloud
// commands), and the web road with the transcoding adapter and the
// template manager in fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/Com/LiveTranscodingAdapter.h"
#include "qumo/src/Com/MixTemplateMgr.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "service/LoopbackAccessServer.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace qumo_network_impl_publish_test {

using test::LoopbackAccessServer;
using test::LoopbackRoomRig;

// The tests use these command numbers to pick requests out of what the loopback server received.
// Cloud() collects the first six; kEnterRoom is left out of it and serves only to look into the
// entry itself.
constexpr uint32_t kStartMix = 0x2025;
constexpr uint32_t kStopMix = 0x2027;
constexpr uint32_t kStartPublishing = 0x2029;
constexpr uint32_t kStopPublishing = 0x202B;
constexpr uint32_t kStartRelay = 0x2021;
constexpr uint32_t kStopRelay = 0x2023;
constexpr uint32_t kEnterRoom = 0x2001;

// MD5 of "8801_alice_main" and "8801_alice_aux": the rig's room and user.
constexpr const char* kMainSession = "5cdbcf981a469d2935214b8bd63df3b3";
constexpr const char* kAuxSession = "cbf1927aa2e208d3078a99c83e66eb44";

// Only the user and the rectangle are set. Stream type, room, z-order, input type and the
// pure-audio mark keep the struct's defaults, which reach the wire as stream type 0, the caller's
// own room "8801", z-order 0 and input type 0.
QumoMixUserInternal MixUser(const std::string& user, int32_t x, int32_t y, int32_t w, int32_t h) {
  QumoMixUserInternal mix;
  mix.userId = user;
  mix.x = x;
  mix.y = y;
  mix.width = w;
  mix.height = h;
  return mix;
}

// The 640x360 picture is the bound that every rectangle in these tests is measured against, so
// changing it here moves the pass and fail edges of the layout checks and the "640*360" in their
// expected texts.
QumoTranscodingConfigInternal Layout(int32_t mode, std::vector<QumoMixUserInternal> users) {
  QumoTranscodingConfigInternal config;
  config.mode = mode;
  config.videoWidth = 640;
  config.videoHeight = 360;
  config.videoBitrate = 800;
  config.videoFramerate = 15;
  config.videoGOP = 2;
  config.audioSampleRate = 48000;
  config.audioBitrate = 64;
  config.audioChannels = 2;
  config.mixUsers = std::move(users);
  return config;
}

// The enter-room reply decides the road. With uint32_mcumix_enable at 1 the room core sends mixing
// as cloud commands to the access server; WebRoadTest leaves that reply alone and finds mcu_mix()
// at 0.
class CloudRequestTest : public test::PushedRoomTest {
 protected:
  // The reply has to be in place before a test calls Enter(), since the core learns from it which
  // road to take. The base set-up runs first because rig_ is used right after it.
  void SetUp() override {
    PushedRoomTest::SetUp();
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kRoomNum;
    reply.uint32_locationid = kLocation;
    reply.uint32_mcumix_enable = 1;
    rig_->access().SetEnterRoomReply(reply);
  }

  // Role 20 enters as an anchor, and the tests pass 21 for an audience member, whose publish and
  // relay starts are treated differently.
  bool Enter(uint32_t role = 20) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.role = role;
    return rig_->EnterRoomAndWait(params);
  }
  LoopbackAccessServer& access() { return rig_->access(); }
  // The list keeps the order of arrival, so tests can check which command left before which.
  // Entries and heartbeats are filtered out, and what comes back is a copy that later requests do
  // not change.
  std::vector<LoopbackAccessServer::Request> Cloud() {
    std::vector<LoopbackAccessServer::Request> out;
    for (auto& r : access().Requests()) {
      const uint32_t c = r.command();
      if (c == kStartMix || c == kStopMix || c == kStartPublishing || c == kStopPublishing ||
          c == kStartRelay || c == kStopRelay) {
        out.push_back(r);
      }
    }
    return out;
  }
  // With no matching line this gives an empty string, so a comparison fails with a readable
  // message instead of calling back() on an empty vector.
  std::string Last(const std::string& prefix) {
    auto lines = listener().LinesStartingWith(prefix);
    return lines.empty() ? "" : lines.back();
  }
  // The cloud commands go one at a time: the next leaves when the queue's
  // timer finds the one before it answered, so the clock moves on until
  // `count` requests of `command` arrived (at most 20 s of it).
  bool WaitCloud(uint32_t command, size_t count) {
    // 80 rounds of 250 ms make the 20 s of fake time. `count` is the total since the test began,
    // not the number of new requests, so a test waiting for its second start passes 2.
    for (int i = 0; i < 80; ++i) {
      if (access().WaitForRequestsOf(command, count, std::chrono::milliseconds(20))) return true;
      rig_->AdvanceMs(250, 250);
    }
    // The loop ends by moving the clock, so one more look is needed to catch a request that only
    // this last step let out.
    return access().WaitForRequestsOf(command, count, std::chrono::milliseconds(20));
  }
  // Everything queued on the work thread has run.
  void Sync() { ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {})); }
};

// Five mix users cover one mapping rule each: the own main picture, the own sub-stream, a
// pure-audio member, a guest from another room and a member with input type 3. The order of the
// input streams on the wire follows the order of the layout.
TEST_F(CloudRequestTest, StartMixNamesTheSessionByMd5AndMapsEveryMixUser) {
  ASSERT_TRUE(Enter());
  QumoMixUserInternal own = MixUser("alice", 0, 0, 320, 180);
  QumoMixUserInternal screen = MixUser("alice", 320, 0, 320, 180);
  // Stream type 2 in the layout turns into stream type 1 on the wire, and together with it the
  // input type becomes 5, although the layout sets no input type.
  screen.streamType = 2;
  QumoMixUserInternal voice = MixUser("bob", 0, 0, 0, 0);
  voice.pureAudio = true;
  QumoMixUserInternal guest = MixUser("carol", 10, 200, 100, 100);
  guest.roomID = "other-room";
  guest.zOrder = 3;
  QumoMixUserInternal listener_only = MixUser("dave", 0, 0, 50, 50);
  // Both this and the pureAudio mark above end as input type 4 on the wire, so the number 3 must
  // not be passed through as it stands.
  listener_only.inputType = 3;
  const QumoTranscodingConfigInternal config = Layout(1, {own, screen, voice, guest, listener_only});
  rig_->network()->setMixTranscodingConfig(&config);
  ASSERT_TRUE(WaitCloud(kStartMix, 1));
  ASSERT_TRUE(listener().WaitFor("onTranscodingUpdated("));
  EXPECT_EQ(Last("onTranscodingUpdated("), "onTranscodingUpdated(0,OK)");

  const Wn_StartMcuMixReq start = access().RequestsOf(kStartMix)[0].body.msg_start_mcu_mix;
  // The own main picture names the output "main".
  EXPECT_EQ(start.output_session_id, kMainSession);
  EXPECT_EQ(start.uint64_request_time, static_cast<uint64_t>(test::FakeClock::kStartUtcMs));
  const Wn_McuMixOutputStream& out = start.msg_output_stream;
  // Type 0 with an empty stream id means the mix goes out under one of the user's own sessions. An
  // output with an id of its own gets type 1, as CustomOutputIsItsOwnSession checks.
  EXPECT_EQ(out.output_stream_type, 0u);
  EXPECT_EQ(out.output_stream_id, "");
  EXPECT_EQ(out.output_stream_width, 640u);
  EXPECT_EQ(out.output_stream_height, 360u);
  EXPECT_EQ(out.output_stream_framerate, 15u);
  EXPECT_EQ(out.output_stream_bitrate_kbps, 800u);
  EXPECT_EQ(out.output_stream_gop, 2u);
  EXPECT_EQ(out.output_stream_audio_samplerate, 48000u);
  EXPECT_EQ(out.output_stream_audio_bitrate_kbps, 64u);
  EXPECT_EQ(out.output_stream_audio_channels, 2u);
  EXPECT_EQ(out.uint32_param14, 2u);

  // An assert and not an expect, because the lines below index up to in[4] and would read past the
  // end of a shorter list.
  ASSERT_EQ(start.rpt_msg_input_stream.size(), 5u);
  const auto& in = start.rpt_msg_input_stream;
  EXPECT_EQ(in[0], (Wn_McuMixInputStream{"8801", "alice", 0, 320, 180, 0, 0, 0, 0}));
  // The own user twice: its sub-stream picture becomes input type 5.
  EXPECT_EQ(in[1], (Wn_McuMixInputStream{"8801", "alice", 1, 320, 180, 320, 0, 0, 5}));
  // A pure-audio member carries no picture on the wire.
  EXPECT_EQ(in[2].str_userid, "bob");
  EXPECT_EQ(in[2].input_type, 4);
  // A guest's own room id wins over the caller's "8801". After the stream type come width and
  // height, then x and y, so the layout's (10, 200, 100, 100) reads 100, 100, 10, 200 here.
  EXPECT_EQ(in[3], (Wn_McuMixInputStream{"other-room", "carol", 0, 100, 100, 10, 200, 3, 0}));
  // Input type 3 asks for the member's voice alone.
  EXPECT_EQ(in[4].str_userid, "dave");
  EXPECT_EQ(in[4].input_type, 4);
  EXPECT_TRUE(core()->mixing_wanted());
  EXPECT_EQ(core()->running_mix().uint64_session_id, kMainSession);
}

// Two rules are checked in one run: a layout whose output belongs to another session first stops
// the mix that is running, and the request times rise strictly over all cloud commands, whatever
// their kind.
TEST_F(CloudRequestTest, NewSessionStopsTheRunningMixFirstAndRequestTimesAlwaysRise) {
  ASSERT_TRUE(Enter());
  // The aux id of the room makes the second layout's output the aux session.
  rig_->network()->startPublishing("my-aux", 7);
  // The aux id has to be known to the core before the third layout names it. Otherwise "my-aux"
  // would count as a custom output with its own session.
  ASSERT_TRUE(WaitCloud(kStartPublishing, 1));

  const QumoTranscodingConfigInternal main = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&main);
  // The same layout again gives the same session, so a second start goes out with no stop between
  // the two. The call comes straight after the first, so the two request times lie one apart.
  rig_->network()->setMixTranscodingConfig(&main);
  ASSERT_TRUE(WaitCloud(kStartMix, 2));
  // The wall clock going back changes nothing about the order.
  clock_.SetUtcMs(test::FakeClock::kStartUtcMs - 60000);
  // The user list is unchanged and still holds the own main picture, which alone would give the
  // main session. The stream id takes precedence over it and moves the output to the aux session.
  QumoTranscodingConfigInternal aux = main;
  aux.streamId = "my-aux";
  rig_->network()->setMixTranscodingConfig(&aux);
  ASSERT_TRUE(WaitCloud(kStartMix, 3));

  const auto cloud = Cloud();
  // One publish start, three mix starts and one stop that no caller asked for make five. The exact
  // count also proves that the repeated layout caused no stop.
  ASSERT_EQ(cloud.size(), 5u);
  std::vector<uint32_t> commands;
  for (const auto& r : cloud) commands.push_back(r.command());
  EXPECT_EQ(commands, (std::vector<uint32_t>{kStartPublishing, kStartMix, kStartMix, kStopMix,
                                             kStartMix}));
  EXPECT_EQ(cloud[3].body.msg_stop_mcu_mix.uint64_session_id, kMainSession);
  EXPECT_EQ(cloud[3].body.msg_stop_mcu_mix.output_stream_type, 0u);
  EXPECT_EQ(cloud[4].body.msg_start_mcu_mix.output_session_id, kAuxSession);
  // The type stays 0 even though a stream id was given, since that id is the user's own aux stream
  // and not a custom output.
  EXPECT_EQ(cloud[4].body.msg_start_mcu_mix.msg_output_stream.output_stream_type, 0u);
  // The automatic stop is told apart in the service's log.
  const auto auto_stops = log_.Matching("stopMcuMix auto");
  // Exactly one line shows that the log text marks only the stop made by the core itself on the
  // change of session.
  ASSERT_EQ(auto_stops.size(), 1u);
  EXPECT_NE(auto_stops[0].text.find(std::string("uint64_session_id:") + kMainSession),
            std::string::npos)
      << auto_stops[0].text;
  std::vector<uint64_t> times = {cloud[0].body.msg_start_publishing.uint64_request_time,
                                 cloud[1].body.msg_start_mcu_mix.uint64_request_time,
                                 cloud[2].body.msg_start_mcu_mix.uint64_request_time,
                                 cloud[3].body.msg_stop_mcu_mix.uint64_request_time,
                                 cloud[4].body.msg_start_mcu_mix.uint64_request_time};
  // The first is the wall clock; later ones rise by one within a
  // millisecond and when the clock went back.
  EXPECT_EQ(times[0], static_cast<uint64_t>(test::FakeClock::kStartUtcMs));
  // Only "greater" is asked here, because waiting for the publish request may have moved the fake
  // clock by any number of 250 ms steps before the first layout was set.
  EXPECT_GT(times[1], times[0]);
  EXPECT_EQ(times[2], times[1] + 1);
  // From here the wall clock reads a minute too early, so the time comes from the last one used.
  // If times[2] is T, the stop carries T+1 and the start after it T+2. The minute is longer than
  // the 20 s WaitCloud may add, so the clock cannot catch up in between.
  EXPECT_EQ(times[3], times[2] + 1);
  EXPECT_EQ(times[4], times[3] + 1);
}

// An id that the user has not published is taken as the session id as it is, without the MD5 used
// for the main and aux sessions.
TEST_F(CloudRequestTest, CustomOutputIsItsOwnSession) {
  ASSERT_TRUE(Enter());
  QumoTranscodingConfigInternal config = Layout(1, {MixUser("bob", 0, 0, 320, 180)});
  config.streamId = "mixed_out-1";
  rig_->network()->setMixTranscodingConfig(&config);
  ASSERT_TRUE(WaitCloud(kStartMix, 1));
  const Wn_StartMcuMixReq start = access().RequestsOf(kStartMix)[0].body.msg_start_mcu_mix;
  EXPECT_EQ(start.output_session_id, "mixed_out-1");
  EXPECT_EQ(start.msg_output_stream.output_stream_id, "mixed_out-1");
  EXPECT_EQ(start.msg_output_stream.output_stream_type, 1u);
  // Its stop names the custom output type.
  rig_->network()->setMixTranscodingConfig(nullptr);
  ASSERT_TRUE(WaitCloud(kStopMix, 1));
  // The stop has to repeat both the session and the output type of the start, so the core must
  // remember the type along with the session for as long as the mix runs.
  const Wn_StopMcuMixReq stop = access().RequestsOf(kStopMix)[0].body.msg_stop_mcu_mix;
  EXPECT_EQ(stop.uint64_session_id, "mixed_out-1");
  EXPECT_EQ(stop.output_stream_type, 1u);
  ASSERT_TRUE(listener().WaitFor("onCancelTranscoding("));
  EXPECT_EQ(Last("onCancelTranscoding("), "onCancelTranscoding(0,OK)");
  // The work thread may still be clearing the mix when the callback arrives. Letting it run dry
  // first keeps the two reads below from racing with it.
  Sync();
  EXPECT_FALSE(core()->mixing_wanted());
  EXPECT_TRUE(core()->running_mix().uint64_session_id.empty());
}

// Inside a room, a cancel with no mix to stop is answered by the core itself with -3324, and
// nothing goes to the server.
TEST_F(CloudRequestTest, CancelWithoutARunningMixIsAnError) {
  ASSERT_TRUE(Enter());
  rig_->network()->setMixTranscodingConfig(nullptr);
  ASSERT_TRUE(listener().WaitFor("onCancelTranscoding("));
  EXPECT_EQ(Last("onCancelTranscoding("),
            "onCancelTranscoding(-3324,stopLiveMixTranscoding error, should call "
            "startMixTranscoding before)");
  Sync();
  EXPECT_TRUE(Cloud().empty());
}

// The check needs neither a room nor a server, hence no fixture. A rectangle passes when no value
// is negative, x + width is at most 640 and y + height is at most 360. The edges count as inside:
// 640 + 0 passes, while 1 + 640 = 641 and 1 + 360 = 361 fail.
TEST(MixLayoutCheck, RectanglesOutsideThePictureFailWithTheirText) {
  struct Case {
    const char* name;
    QumoMixUserInternal user;
    bool passes;
  };
  // Both coordinates would fail if they were looked at, so the case passes only because the
  // pure-audio mark skips the rectangle.
  QumoMixUserInternal pure = MixUser("p", -5, 9000, 10, 10);
  pure.pureAudio = true;
  const std::vector<Case> cases = {
      {"right edge, no width", MixUser("u", 640, 0, 0, 10), true},
      {"whole picture", MixUser("u", 0, 0, 640, 360), true},
      {"one past the right edge", MixUser("u", 1, 0, 640, 10), false},
      {"one below the bottom", MixUser("u", 0, 1, 10, 360), false},
      {"negative x", MixUser("u", -1, 0, 10, 10), false},
      {"negative height", MixUser("u", 0, 0, 10, -1), false},
      {"pure audio is never tested", pure, true},
  };
  for (const Case& c : cases) {
    const QumoTranscodingConfigInternal config = Layout(1, {c.user});
    std::string error;
    EXPECT_EQ(QumoNetworkImpl::checkMixTranscodingConfig(&config, &error), c.passes) << c.name;
    if (!c.passes) {
      // The failing cases all use the user id "u", which is why it can stand fixed in the expected
      // text. A new failing case with another id would need it taken from c.user.
      const std::string expected =
          "checkMixTranscodingConfig layout param error, mix user:u rect(" +
          std::to_string(c.user.x) + "," + std::to_string(c.user.y) + "," +
          std::to_string(c.user.width) + "," + std::to_string(c.user.height) +
          "), out video resolution(640*360)";
      EXPECT_EQ(error, expected) << c.name;
    }
  }
  // A null configuration is how callers cancel, so it must pass, and the check must not write to
  // the error pointer in that case, which is null here too.
  EXPECT_TRUE(QumoNetworkImpl::checkMixTranscodingConfig(nullptr, nullptr));
}

// Bob's right edge is at 600 + 41 = 641, one past the picture, while alice fits. One bad user is
// enough to hold back the whole layout, and the error names that user.
TEST_F(CloudRequestTest, OutOfPictureLayoutIsReportedAndNeverSent) {
  ASSERT_TRUE(Enter());
  // The first user fits; the second ends the check.
  QumoTranscodingConfigInternal config =
      Layout(3, {MixUser("alice", 0, 0, 320, 180), MixUser("bob", 600, 10, 41, 20)});
  rig_->network()->setMixTranscodingConfig(&config);
  // There is no wait before this read: the refusal is reported before setMixTranscodingConfig
  // returns, not later from the work thread.
  EXPECT_EQ(Last("onTranscodingUpdated("),
            "onTranscodingUpdated(-3324,checkMixTranscodingConfig layout param error, mix "
            "user:bob rect(600,10,41,20), out video resolution(640*360))");
  Sync();
  EXPECT_TRUE(Cloud().empty());
  // A refused layout must not be kept either, or it would be started after the next entry or
  // reconnect.
  EXPECT_FALSE(core()->mixing_wanted());
  // Mode 0 is not checked.
  config.mode = 0;
  // The rectangle is still out of bounds, so the start that arrives shows that mode 0 skips the
  // check and not that the layout was corrected.
  rig_->network()->setMixTranscodingConfig(&config);
  EXPECT_TRUE(WaitCloud(kStartMix, 1));
}

// Each kind of request has its own outer code: -3324 for the mix, -3334 for a publish start and
// -3336 for its stop. The server's code moves into the text in brackets. A request without any
// answer gets a timeout code and a plain text instead.
TEST_F(CloudRequestTest, ServerFailuresCarryTheirCodeInBracketsAndTimeoutsKeepTheirs) {
  ASSERT_TRUE(Enter());
  access().FailNext(kStartMix, -100123, "mix busy");
  access().FailNext(kStartPublishing, -7, "no such stream");
  access().FailNext(kStopPublishing, -8, "not publishing");
  // The failures are armed per command before anything is sent, so they do not depend on the order
  // in which the commands later leave the queue.
  access().DropNext(kStopMix, LoopbackAccessServer::kForever);
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  ASSERT_TRUE(listener().WaitFor("onTranscodingUpdated("));
  EXPECT_EQ(Last("onTranscodingUpdated("), "onTranscodingUpdated(-3324,[-100123] mix busy)");

  // A stop nobody answers runs out of tries.
  rig_->network()->setMixTranscodingConfig(nullptr);
  // The refused start did not clear the running mix: this cancel still sends a stop, where a core
  // without a mix would have answered with the "should call startMixTranscoding before" error.
  ASSERT_TRUE(WaitCloud(kStopMix, 1));
  // The 15 s have to cover all tries of the stop. The commands go one at a time, so the publish
  // start below can leave only after the timed-out stop has given up its place.
  rig_->AdvanceMs(15000, 250);
  ASSERT_TRUE(listener().WaitFor("onCancelTranscoding("));
  EXPECT_EQ(Last("onCancelTranscoding("), "onCancelTranscoding(-3322,Request Timeout)");

  rig_->network()->startPublishing("main-id", 2);
  ASSERT_TRUE(WaitCloud(kStartPublishing, 1));
  ASSERT_TRUE(listener().WaitFor("onStartPublishing("));
  EXPECT_EQ(Last("onStartPublishing("), "onStartPublishing(-3334,[-7] no such stream)");
  rig_->network()->stopPublishing();
  ASSERT_TRUE(WaitCloud(kStopPublishing, 1));
  ASSERT_TRUE(listener().WaitFor("onStopPublishing("));
  EXPECT_EQ(Last("onStopPublishing("), "onStopPublishing(-3336,[-8] not publishing)");
}

// Outside a room the layout is stored and marked as wanted, but nothing is sent. The step after a
// successful entry then starts it without another call from the user.
TEST_F(CloudRequestTest, MixGivenBeforeTheEntryStartsAfterIt) {
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  Sync();
  EXPECT_TRUE(core()->mixing_wanted());
  EXPECT_TRUE(Cloud().empty());
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(WaitCloud(kStartMix, 1));
  EXPECT_EQ(access().RequestsOf(kStartMix)[0].body.msg_start_mcu_mix.output_session_id,
            kMainSession);
}

// After a lost connection the room is entered anew, and the stored layout is started again by the
// core itself. The session is the same one as before, which is why no stop goes ahead of it.
TEST_F(CloudRequestTest, ReconnectedRoomStartsTheMixAgainWithoutAStop) {
  ASSERT_TRUE(Enter());
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  ASSERT_TRUE(WaitCloud(kStartMix, 1));
  // The heartbeat goes unanswered until the room is given up and entered
  // again.
  access().DropNext(0x2003, LoopbackAccessServer::kForever);
  rig_->AdvanceMs(9000);
  ASSERT_EQ(listener().Count("onConnectionLost("), 1u);
  // Setting the drop count to 0 lifts the endless drop, so that the heartbeats are answered again
  // once the room is back.
  access().DropNext(0x2003, 0);
  rig_->AdvanceMs(3100);
  ASSERT_TRUE(listener().WaitFor("onConnectionRecovery("));
  ASSERT_TRUE(WaitCloud(kStartMix, 2));
  const auto starts = access().RequestsOf(kStartMix);
  EXPECT_EQ(starts[1].body.msg_start_mcu_mix.output_session_id, kMainSession);
  // The restart must carry a later time than the first start even though the layout is identical,
  // keeping the rule that request times rise across a reconnect.
  EXPECT_GT(starts[1].body.msg_start_mcu_mix.uint64_request_time,
            starts[0].body.msg_start_mcu_mix.uint64_request_time);
  EXPECT_TRUE(access().RequestsOf(kStopMix).empty());
}

// The cancel has to wipe the stored layout as well. If it only answered the caller, the step after
// the entry would find the layout and start a mix nobody wants any more.
TEST_F(CloudRequestTest, MixCancelledBeforeTheEntryIsNotStartedAfterIt) {
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  rig_->network()->setMixTranscodingConfig(nullptr);
  Sync();
  EXPECT_FALSE(core()->mixing_wanted());
  ASSERT_TRUE(Enter());
  // Enter() returning does not mean that the work thread is done with what follows an entry.
  // Without this the check for "no start" could pass simply by looking too early.
  Sync();
  EXPECT_TRUE(access().RequestsOf(kStartMix).empty());
}

// Type 2 is called main in the texts, while both 7 and 3 are called aux. A dot, a space, a
// semicolon and the two UTF-8 bytes of an accented letter are refused; underscore and hyphen are
// accepted, as "Main_id-1" in the next test shows.
TEST(PublishingStreamId, EmptyAndInvalidIdsAreRefused) {
  test::FakeClock clock;
  LoopbackRoomRig rig(clock);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  struct Case {
    std::string id;
    uint32_t type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", 2, "Empty streamId! Type: main"},
      {"", 7, "Empty streamId! Type: aux"},
      {"", 3, "Empty streamId! Type: aux"},
      {"a.b", 2, "Invalid streamId: a.b type: main"},
      {"with space", 7, "Invalid streamId: with space type: aux"},
      {"caf\xc3\xa9", 2, "Invalid streamId: caf\xc3\xa9 type: main"},
      {"semi;colon", 2, "Invalid streamId: semi;colon type: main"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rig.network()->startPublishing(cases[i].id, cases[i].type);
    // Waiting for i + 1 lines ties the answer to this very case. With a fixed count of 1 the
    // second case could read the first one's line.
    ASSERT_TRUE(rig.listener()->WaitFor("onStartPublishing(", i + 1)) << cases[i].id;
    EXPECT_EQ(rig.listener()->LinesStartingWith("onStartPublishing(").back(),
              "onStartPublishing(-3334," + cases[i].text + ")");
  }
  // Refused ids are not kept for the entry.
  ASSERT_TRUE(rig.OnWork([](QumoNetworkImpl& core) { EXPECT_FALSE(core.publishing_pending()); }));
}

// The stream types are renumbered for the server: 2 becomes 0 with the main session, 7 becomes 1
// with the aux session.
TEST_F(CloudRequestTest, PublishingInTheRoomAndItsStop) {
  ASSERT_TRUE(Enter());
  rig_->network()->startPublishing("Main_id-1", 2);
  ASSERT_TRUE(WaitCloud(kStartPublishing, 1));
  ASSERT_TRUE(listener().WaitFor("onStartPublishing("));
  EXPECT_EQ(Last("onStartPublishing("), "onStartPublishing(0,OK)");
  const Wn_StartPublishingReq start =
      access().RequestsOf(kStartPublishing)[0].body.msg_start_publishing;
  EXPECT_EQ(start.str_session_id, kMainSession);
  EXPECT_EQ(start.str_stream_id, "Main_id-1");
  EXPECT_EQ(start.stream_type, 0u);

  rig_->network()->startPublishing("sub_1", 7);
  ASSERT_TRUE(WaitCloud(kStartPublishing, 2));
  const Wn_StartPublishingReq sub =
      access().RequestsOf(kStartPublishing)[1].body.msg_start_publishing;
  EXPECT_EQ(sub.str_session_id, kAuxSession);
  EXPECT_EQ(sub.stream_type, 1u);

  rig_->network()->stopPublishing();
  ASSERT_TRUE(WaitCloud(kStopPublishing, 1));
  // The aux stream was started last, yet the stop names the main session: stopPublishing goes by
  // the main stream and not by the most recent start.
  EXPECT_EQ(access().RequestsOf(kStopPublishing)[0].body.msg_stop_publishing.str_session_id,
            kMainSession);
  ASSERT_TRUE(listener().WaitFor("onStopPublishing("));
  EXPECT_EQ(Last("onStopPublishing("), "onStopPublishing(0,OK)");
}

// The mix puts out its picture under the main session, the same one that "main-2" is about to be
// published under. The core therefore stops the mix on its own before it sends the publish start.
TEST_F(CloudRequestTest, PublishingTheMixedSessionStopsTheMixFirst) {
  ASSERT_TRUE(Enter());
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  ASSERT_TRUE(WaitCloud(kStartMix, 1));
  rig_->network()->startPublishing("main-2", 2);
  ASSERT_TRUE(WaitCloud(kStartPublishing, 1));
  const auto cloud = Cloud();
  // The count of three also rules out that the mix is started again after the publish.
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud[1].command(), kStopMix);
  EXPECT_EQ(cloud[1].body.msg_stop_mcu_mix.uint64_session_id, kMainSession);
  EXPECT_EQ(cloud[2].command(), kStartPublishing);
}

// A valid id given outside a room is held back without any callback. It then goes out inside the
// JSON of the entry's business info, and the caller hears "Send to server successfully" once the
// entry is done.
TEST_F(CloudRequestTest, PublishingAskedBeforeTheEntryTravelsWithItAndIsReported) {
  rig_->network()->startPublishing("early_main", 2);
  Sync();
  EXPECT_TRUE(listener().LinesStartingWith("onStartPublishing(").empty());
  EXPECT_TRUE(core()->publishing_pending());
  ASSERT_TRUE(Enter());
  const auto entries = access().RequestsOf(kEnterRoom);
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries.back().body.msg_enter_room.str_businfo.find(
                "\"userdefine_streamid_main\":\"early_main\""),
            std::string::npos);
  EXPECT_EQ(Last("onStartPublishing("), "onStartPublishing(0,Send to server successfully)");
  Sync();
  // The id already went with the entry, so a publish command of its own would ask for the same
  // thing twice.
  EXPECT_TRUE(access().RequestsOf(kStartPublishing).empty());
}

// Here the entry had already gone out when the id was given. The id stays pending and gets a
// publish command of its own after the entry.
TEST_F(CloudRequestTest, PublishingAskedWhileTheEntryIsUnansweredIsSentAfterIt) {
  // The first enter-room copy goes unanswered; its resend is answered.
  access().DropNext(kEnterRoom, 1);
  // EnterRoom is called directly because Enter() would wait until the entry is done, and the test
  // has to step in while it is still open.
  rig_->network()->EnterRoom(LoopbackRoomRig::DefaultParams());
  ASSERT_TRUE(access().WaitForRequestsOf(kEnterRoom, 1));
  rig_->network()->startPublishing("late_sub", 7);
  Sync();
  EXPECT_TRUE(core()->publishing_pending());
  // Up to 40 steps of 250 ms give the resend 10 s of fake time, and the loop ends early once the
  // entry is reported.
  for (int i = 0; i < 40 && listener().Count("onEnterRoom(") == 0; ++i) rig_->AdvanceMs(250, 50);
  ASSERT_TRUE(listener().WaitFor("onEnterRoom("));
  ASSERT_TRUE(WaitCloud(kStartPublishing, 1));
  const Wn_StartPublishingReq start =
      access().RequestsOf(kStartPublishing)[0].body.msg_start_publishing;
  EXPECT_EQ(start.str_stream_id, "late_sub");
  EXPECT_EQ(start.str_session_id, kAuxSession);
  EXPECT_EQ(start.stream_type, 1u);
  // Sent, so not also answered as sent with the entry.
  EXPECT_FALSE(listener().WaitFor("onStartPublishing(0,Send", 1, std::chrono::milliseconds(200)));
}

// Both requests are given before the entry, when the role is not settled yet. The entry as
// audience then drops them without a command and without a callback, so a caller gets no answer to
// them.
TEST_F(CloudRequestTest, AudienceMembersKeepNothingForLater) {
  rig_->network()->startPublishing("aud", 2);
  rig_->network()->startPublishCDNStream(1400, 9, "rtmp://cdn.example/live/aud");
  ASSERT_TRUE(Enter(21));
  Sync();
  EXPECT_TRUE(Cloud().empty());
  EXPECT_EQ(listener().Count("onStartPublishing("), 0u);
  EXPECT_EQ(listener().Count("onStreamPublished("), 0u);
  // The audience's entry carries no relay either.
  EXPECT_EQ(access().RequestsOf(kEnterRoom).back().body.msg_enter_room.msg_relay, RelayParam());
}

TEST_F(CloudRequestTest, RelayInTheRoomAndItsStop) {
  ASSERT_TRUE(Enter());
  // Taken before the call so that it is the lower bound of the tick. The upper bound is read after
  // the request has arrived, and the true value lies somewhere between the two.
  const uint64_t asked_at = static_cast<uint64_t>(rig_->NowMs());
  rig_->network()->startPublishCDNStream(1400123, 77, "rtmp://cdn.example/live/a");
  ASSERT_TRUE(WaitCloud(kStartRelay, 1));
  const RelayParam relay =
      access().RequestsOf(kStartRelay)[0].body.msg_start_publish_cdn.msg_relay;
  EXPECT_EQ(relay.uint32_appid, 1400123u);
  EXPECT_EQ(relay.uint32_bizid, 77u);
  EXPECT_EQ(relay.str_cdn_url, "rtmp://cdn.example/live/a");
  EXPECT_EQ(relay.str_stream_name, "main");
  // The clock's reading when the request went out: the wait above moves the
  // clock on when the request is slow to show.
  EXPECT_GE(relay.uint64_client_tick, asked_at);
  EXPECT_LE(relay.uint64_client_tick, static_cast<uint64_t>(rig_->NowMs()));
  ASSERT_TRUE(listener().WaitFor("onStreamPublished("));
  EXPECT_EQ(Last("onStreamPublished("), "onStreamPublished(0,OK)");

  rig_->network()->stopPublishCDNStream();
  ASSERT_TRUE(WaitCloud(kStopRelay, 1));
  // stopPublishCDNStream takes no arguments, so the address in the stop can only come from the
  // relay the core stored at the start.
  EXPECT_EQ(access().RequestsOf(kStopRelay)[0].body.msg_stop_publish_cdn.msg_relay.str_cdn_url,
            "rtmp://cdn.example/live/a");
  ASSERT_TRUE(listener().WaitFor("onStreamUnpublished("));
  // The stored relay is forgotten: a second stop names nothing.
  rig_->network()->stopPublishCDNStream();
  ASSERT_TRUE(WaitCloud(kStopRelay, 2));
  const RelayParam empty = access().RequestsOf(kStopRelay)[1].body.msg_stop_publish_cdn.msg_relay;
  // The second stop is still sent, only with zeros and an empty address, since the core does not
  // check whether a relay is running.
  EXPECT_EQ(empty.uint32_appid, 0u);
  EXPECT_EQ(empty.uint32_bizid, 0u);
  EXPECT_EQ(empty.str_cdn_url, "");

  // A relay start the server refuses passes its code and text on.
  access().FailNext(kStartRelay, -55, "bad url");
  rig_->network()->startPublishCDNStream(1, 2, "rtmp://x");
  ASSERT_TRUE(listener().WaitFor("onStreamPublished(", 2));
  // Unlike the mix and publish results, a refused relay keeps the server's own code: -55 arrives
  // as -55, with no outer code and no brackets.
  EXPECT_EQ(Last("onStreamPublished("), "onStreamPublished(-55,bad url)");
}

// Starts are held back or dropped depending on state and role, but a stop has no such gate. Before
// the entry its failure shows as -3321, which differs from the -3322 of a mix stop that ran out of
// tries inside a room.
TEST_F(CloudRequestTest, RelayStopIsSentWhateverTheStateAndRole) {
  // Before any entry it goes to the signaling client, which has no server
  // to send it to yet and reports it timed out.
  rig_->network()->stopPublishCDNStream();
  ASSERT_TRUE(listener().WaitFor("onStreamUnpublished("));
  EXPECT_EQ(Last("onStreamUnpublished("), "onStreamUnpublished(-3321,Request Timeout)");
  // An audience member's stop reaches the server.
  ASSERT_TRUE(Enter(21));
  rig_->network()->stopPublishCDNStream();
  ASSERT_TRUE(WaitCloud(kStopRelay, 1));
}

// A relay differs from a publish id here. It travels inside the entry and is then sent once more
// as a command, and the caller's answer is the result of that command.
TEST_F(CloudRequestTest, RelayAskedBeforeTheEntryTravelsWithItAndIsReported) {
  rig_->network()->startPublishCDNStream(1400123, 5, "rtmp://cdn.example/live/early");
  Sync();
  EXPECT_TRUE(core()->relay_pending());
  ASSERT_TRUE(Enter());
  const RelayParam relay = access().RequestsOf(kEnterRoom).back().body.msg_enter_room.msg_relay;
  EXPECT_EQ(relay.uint32_appid, 1400123u);
  EXPECT_EQ(relay.uint32_bizid, 5u);
  EXPECT_EQ(relay.str_cdn_url, "rtmp://cdn.example/live/early");
  EXPECT_EQ(relay.str_stream_name, "main");
  // The after-entry step sends it and answers the early request.
  ASSERT_TRUE(WaitCloud(kStartRelay, 1));
  const RelayParam sent = access().RequestsOf(kStartRelay)[0].body.msg_start_publish_cdn.msg_relay;
  EXPECT_EQ(sent.uint32_appid, 1400123u);
  EXPECT_EQ(sent.str_cdn_url, "rtmp://cdn.example/live/early");
  ASSERT_TRUE(listener().WaitFor("onStreamPublished("));
  // The first line and not the last is read, to show that the caller gets no interim "sent with
  // the entry" answer ahead of the real result.
  EXPECT_EQ(listener().LinesStartingWith("onStreamPublished(")[0], "onStreamPublished(0,OK)");
  Sync();
  // The pending mark must be gone after the step, or the same relay would count as an early
  // request again at the next entry.
  EXPECT_FALSE(core()->relay_pending());
}

// Leaving has to clear the mix, the publish id and the relay together. Whatever stayed behind
// would be sent for a room the user did not ask it for.
TEST_F(CloudRequestTest, LeavingForgetsEverythingKeptForTheEntry) {
  ASSERT_TRUE(Enter());
  const QumoTranscodingConfigInternal config = Layout(1, {MixUser("alice", 0, 0, 320, 180)});
  rig_->network()->setMixTranscodingConfig(&config);
  rig_->network()->startPublishCDNStream(1400123, 5, "rtmp://cdn.example/live/kept");
  ASSERT_TRUE(WaitCloud(kStartRelay, 1));
  ASSERT_EQ(0, rig_->network()->ExitRoom());
  ASSERT_TRUE(listener().WaitFor("onExitRoom("));
  Sync();
  EXPECT_FALSE(core()->mixing_wanted());
  EXPECT_FALSE(core()->publishing_pending());
  EXPECT_FALSE(core()->relay_pending());
  EXPECT_EQ(core()->stored_mix_config(), QumoTranscodingConfigInternal());

  // Requests given before the next entry are kept again, and only those.
  rig_->network()->startPublishing("kept_main", 2);
  Sync();
  EXPECT_TRUE(core()->publishing_pending());
  // The reset is run on the work thread, where the core handles these requests, and shows that it
  // clears a kept id even when no room is left.
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl& core) { core.ResetCloudRequests(); }));
  EXPECT_FALSE(core()->publishing_pending());

  // The server still holds the commands from the first stay, so the test compares counts before
  // and after the second entry instead of expecting an empty list.
  const size_t cloud_before = Cloud().size();
  ASSERT_TRUE(Enter());
  Sync();
  EXPECT_EQ(Cloud().size(), cloud_before);
  EXPECT_EQ(access().RequestsOf(kEnterRoom).back().body.msg_enter_room.msg_relay, RelayParam());
  EXPECT_EQ(access().RequestsOf(kEnterRoom).back().body.msg_enter_room.str_businfo.find("kept_main"),
            std::string::npos);
  EXPECT_EQ(listener().Count("onStartPublishing("), 0u);
}

// An audience member may not keep a relay that was started as an anchor. The stored address is
// therefore read before and after the change of role.
TEST_F(CloudRequestTest, TurningAudienceForgetsTheRelay) {
  ASSERT_TRUE(Enter());
  rig_->network()->startPublishCDNStream(1400123, 5, "rtmp://cdn.example/live/kept");
  ASSERT_TRUE(WaitCloud(kStartRelay, 1));
  std::string url;
  // The address is copied on the work thread into a local string, so the test thread never reads
  // the core's own string while it may be changing.
  ASSERT_TRUE(rig_->OnWork([&url](QumoNetworkImpl& core) { url = core.relay_url(); }));
  EXPECT_EQ(url, "rtmp://cdn.example/live/kept");
  // An anchor turns audience through a new entry, which forgets the relay.
  const size_t entries = access().RequestsOf(kEnterRoom).size();
  rig_->network()->ChangeRole(21);
  ASSERT_TRUE(listener().WaitFor("onChangeRole("));
  // rfind with position 0 yields 0 only when the line starts with the given text, so the success
  // code is checked while the message after it is left open.
  EXPECT_EQ(Last("onChangeRole(").rfind("onChangeRole(0,", 0), 0u);
  EXPECT_GT(access().RequestsOf(kEnterRoom).size(), entries);
  ASSERT_TRUE(rig_->OnWork([&url](QumoNetworkImpl& core) { url = core.relay_url(); }));
  EXPECT_EQ(url, "");
}

// ---------------------------------------------------------------------------
// The web road

class FakeTranscoding : public LiveTranscodingAdapter {
 public:
  void SetSDKInfo(uint32_t, const std::string&, const std::string&) override {}
  // Only a weak reference is kept, as handed in. The fake thus does not keep the core's listener
  // alive, and a test that wants to send results has to check that it still exists.
  void SetListener(std::weak_ptr<QumoTranscodingListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  void SetStreamId(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SetStreamId " + id);
  }
  void OnEnterRoom(const std::string& room, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("OnEnterRoom " + room);
  }
  // The call is recorded as mode and number of mix users, so a mode 0 layout with one user reads
  // "set 0 1". That is enough to tell a resolved layout from the one with a placeholder.
  void setLiveMixTranscoding(const QumoTranscodingConfigInternal& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("set " + std::to_string(config.mode) + " " +
                     std::to_string(config.mixUsers.size()));
  }
  void stopLiveMixTranscoding() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("stop");
  }
  void resetInfo() override {}
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::shared_ptr<QumoTranscodingListener> Listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_.lock();
  }

 private:
  // The core may call in from its work thread while the test thread reads, so this lock covers
  // both members below, and the getters hand out copies.
  std::mutex mutex_;
  std::weak_ptr<QumoTranscodingListener> listener_;
  std::vector<std::string> calls_;
};

class FakeTemplates : public MixTemplateMgr {
 public:
  // One record for each configuration handed over, together with the local user and the members
  // given with it at that moment.
  struct Given {
    QumoTranscodingConfigInternal config;
    AVUserInfo local;
    std::vector<AVUserInfo> users;
  };
  // Room and user are joined with a slash for a single comparison, so the rig's entry shows up as
  // "8801/alice".
  void SetUserInfo(const std::string& room, const std::string& user,
                   std::weak_ptr<QumoMixTemplateListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    room_ = room + "/" + user;
    listener_ = std::move(listener);
  }
  // The fake only records and never resolves a layout. A test plays that part itself by calling
  // back through Listener().
  void SetMixTranscodingConfig(const QumoTranscodingConfigInternal& config,
                               const AVUserInfo& local,
                               const std::vector<AVUserInfo>& users) override {
    std::lock_guard<std::mutex> lock(mutex_);
    given_.push_back({config, local, users});
  }
  void UpdateLocalStreamState(const AVUserInfo& local) override {
    std::lock_guard<std::mutex> lock(mutex_);
    locals_.push_back(local);
  }
  void UpdateRemoteStreamState(const std::vector<AVUserInfo>& users) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remotes_.push_back(users);
  }
  void Reset() override {}
  std::vector<Given> given() {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
  }
  std::vector<AVUserInfo> locals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return locals_;
  }
  // Each remote update as "user=state" entries in hex, comma-separated.
  std::vector<std::string> remotes() {
    // An update for bob with state 6 and carol with 0 gives "bob=6,carol=0". An update with no
    // members gives an empty string and still counts as an entry, which is how a test tells
    // "nobody left" from "not told".
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& users : remotes_) {
      std::string text;
      for (const AVUserInfo& user : users) {
        char state[16];
        std::snprintf(state, sizeof(state), "%X", user.videoState);
        text += (text.empty() ? "" : ",") + user.userId + "=" + state;
      }
      out.push_back(text);
    }
    return out;
  }
  std::string room() {
    std::lock_guard<std::mutex> lock(mutex_);
    return room_;
  }
  std::shared_ptr<QumoMixTemplateListener> Listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_.lock();
  }

 private:
  std::mutex mutex_;
  std::string room_;
  std::weak_ptr<QumoMixTemplateListener> listener_;
  std::vector<Given> given_;
  std::vector<AVUserInfo> locals_;
  std::vector<std::vector<AVUserInfo>> remotes_;
};

// The room core runs here with the default entry reply and two fakes in place of the real
// services. Tests read what the core handed over from the fakes, and send results back through the
// listeners the core registered with them.
class WebRoadTest : public test::PushedRoomTest {
 protected:
  // The factories return the very objects the test holds, so both sides share one record. The
  // fakes are built together with the fixture and therefore exist before any set-up code can ask
  // for them.
  void ConfigureServices(QumoNetworkServices& services) override {
    services.make_transcoding = [this] { return transcoding_; };
    services.make_mix_template = [this] { return templates_; };
  }

  std::shared_ptr<FakeTranscoding> transcoding_ = std::make_shared<FakeTranscoding>();
  std::shared_ptr<FakeTemplates> templates_ = std::make_shared<FakeTemplates>();
};

TEST_F(WebRoadTest, ConfigurationsGoToTheAdapterWhoseResultsPassUnchanged) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_EQ(core()->mcu_mix(), 0);
  const QumoTranscodingConfigInternal config = Layout(0, {MixUser("bob", 0, 0, 10, 10)});
  rig_->network()->setMixTranscodingConfig(&config);
  rig_->network()->setMixTranscodingConfig(nullptr);
  std::vector<std::string> calls;
  // The adapter is also told about stream ids and the entry. Those calls are dropped here, so the
  // test does not depend on how many there are.
  for (const auto& call : transcoding_->Calls()) {
    if (call == "stop" || call.rfind("set ", 0) == 0) calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"set 0 1", "stop"}));
  std::shared_ptr<QumoTranscodingListener> results = transcoding_->Listener();
  ASSERT_TRUE(results);
  // The test answers in the adapter's place. The codes reach the user as they are: -17 stays -17,
  // while the MCU road would have reported -3324 with the number in brackets.
  results->onTranscodingUpdated(-17, "web said no");
  results->onCancelTranscoding(0, "gone");
  results->onStreamPublished(3, "p");
  results->onStreamUnpublished(4, "u");
  results->onStartPublishing(5, "s");
  results->onStopPublishing(6, "t");
  EXPECT_EQ(listener().LinesStartingWith("onTranscodingUpdated(").back(),
            "onTranscodingUpdated(-17,web said no)");
  EXPECT_EQ(listener().LinesStartingWith("onCancelTranscoding(").back(),
            "onCancelTranscoding(0,gone)");
  EXPECT_EQ(listener().LinesStartingWith("onStreamPublished(").back(), "onStreamPublished(3,p)");
  EXPECT_EQ(listener().LinesStartingWith("onStreamUnpublished(").back(),
            "onStreamUnpublished(4,u)");
  EXPECT_EQ(listener().LinesStartingWith("onStartPublishing(").back(), "onStartPublishing(5,s)");
  EXPECT_EQ(listener().LinesStartingWith("onStopPublishing(").back(), "onStopPublishing(6,t)");
  // No MCU command went out on this road.
  EXPECT_TRUE(rig_->access().RequestsOf(kStartMix).empty());
  EXPECT_TRUE(rig_->access().RequestsOf(kStopMix).empty());
}

TEST_F(WebRoadTest, TemplateModesResolveThroughTheManagerWithTheLocalStreams) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  EXPECT_EQ(templates_->room(), "8801/alice");
  // Audio and big video have to be up before the layout is set, since the manager gets the local
  // state as it stands at that moment.
  rig_->network()->AddUpStream({1, 2});
  ASSERT_TRUE(pusher_->PushUserList(1, {UserAccount{5001, "bob", 0, 0x09}}));
  ASSERT_TRUE(WaitUntil([this] { return core()->AVUserList().size() == 1; }));
  const QumoTranscodingConfigInternal config = Layout(2, {MixUser("$PLACE_HOLDER", 0, 0, 1, 1)});
  rig_->network()->setMixTranscodingConfig(&config);
  // In a template mode the hand-over to the manager happens on the work thread, so the record is
  // complete only after this.
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));
  auto given = templates_->given();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].config, config);
  EXPECT_EQ(given[0].local.userId, "alice");
  EXPECT_EQ(given[0].local.videoState, AVUserInfo::kAudio | AVUserInfo::kBigVideo);
  ASSERT_EQ(given[0].users.size(), 1u);
  EXPECT_EQ(given[0].users[0].userId, "bob");
  // The layout is stored as the user gave it, placeholder included, and not in its resolved form.
  EXPECT_EQ(core()->stored_mix_config(), config);

  // The resolved configuration comes back and goes on by the room's road.
  std::shared_ptr<QumoMixTemplateListener> back = templates_->Listener();
  ASSERT_TRUE(back);
  QumoTranscodingConfigInternal resolved = config;
  resolved.mixUsers = {MixUser("bob", 0, 0, 1, 1), MixUser("alice", 1, 1, 1, 1)};
  // The layout still has mode 2 when it comes back, yet it must go straight to the adapter.
  // Sending it to the manager again would loop.
  back->setMixTranscodingConfigInternal(resolved);
  EXPECT_EQ(transcoding_->Calls().back(), "set 2 2");

  // A cancel hands the manager a default configuration and nobody.
  rig_->network()->setMixTranscodingConfig(nullptr);
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));
  given = templates_->given();
  // A cancel in a template mode passes through the manager too, which replaces what it holds with
  // an empty layout and so stops following the streams.
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1].config, QumoTranscodingConfigInternal());
  EXPECT_TRUE(given[1].users.empty());
  EXPECT_EQ(given[1].local.userId, "");
  EXPECT_EQ(core()->stored_mix_config(), QumoTranscodingConfigInternal());
}


// ---------------------------------------------------------------------------
// The template manager follows the streams while a template mode is set

class MixStreamStateTest : public WebRoadTest {
 protected:
  static constexpr uint64_t kBob = 5001;
  static constexpr uint64_t kCarol = 5002;

  // In receive mode 4 a test asks for each stream itself and so controls every update. Mode 1 lets
  // the core ask for audio as members enter.
  bool Enter(uint32_t receive_mode = 4) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.receive_mode = receive_mode;
    return rig_->EnterRoomAndWait(params);
  }
  // Modes from 2 up go through the template manager. The one placeholder rectangle of 1 by 1 fits
  // the picture, so the layout check does not get in the way in mode 1 either.
  void SetMode(int32_t mode) {
    const QumoTranscodingConfigInternal config =
        Layout(mode, {MixUser("$PLACE_HOLDER", 0, 0, 1, 1)});
    rig_->network()->setMixTranscodingConfig(&config);
    Sync();
  }
  void Sync() { ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {})); }
  // The state bits of each local update so far.
  std::vector<uint32_t> LocalStates() {
    std::vector<uint32_t> out;
    for (const AVUserInfo& local : templates_->locals()) out.push_back(local.videoState);
    return out;
  }
  using States = std::vector<uint32_t>;
  using Lines = std::vector<std::string>;
};

TEST_F(MixStreamStateTest, LocalStreamsReachTheManagerOnlyInTemplateModesWithoutTheSmallOne) {
  ASSERT_TRUE(Enter());
  // Not before a configuration, nor with one below mode 2.
  rig_->network()->AddUpStream({1});
  SetMode(1);
  rig_->network()->AddUpStream({2, 3});
  // The small stream is taken down again so that adding it later, in mode 2, is a real creation. A
  // repeat would be refused and bring no update.
  rig_->network()->RemoveUpStream(3);
  Sync();
  EXPECT_TRUE(templates_->locals().empty());

  SetMode(2);
  rig_->network()->AddUpStream({3});
  Sync();
  ASSERT_EQ(templates_->locals().size(), 1u);
  const AVUserInfo local = templates_->locals()[0];
  EXPECT_EQ(local.userId, "alice");
  // The id must be the one the entry request carried in its head, as the manager has to know the
  // local user under the same number as the server does.
  EXPECT_EQ(local.tinyId,
            rig_->access().RequestsOf(kEnterRoom).at(0).head.req_head.uint64_tinyid);
  EXPECT_NE(local.tinyId, 0u);
  EXPECT_EQ(local.strTinyId, std::to_string(local.tinyId));
  // Audio and big: the small stream that was just added is left out.
  EXPECT_EQ(local.videoState, AVUserInfo::kAudio | AVUserInfo::kBigVideo);

  // A refused repeat creates nothing and tells nothing.
  rig_->network()->AddUpStream({2});
  Sync();
  EXPECT_EQ(templates_->locals().size(), 1u);

  // The sub stream comes with its seat reply.
  rig_->network()->AddUpStream({7});
  // Unlike the other streams, this one is created only when the server has granted the seat.
  // Syncing the work thread alone would not be enough, hence the wait for the callback first.
  ASSERT_TRUE(listener().WaitFor("onAddUpStream(0,STREAM_TYPE_SUB_VIDEO Apply Success,7)"));
  Sync();
  // Muting the big stream takes big and small away, one update each; the
  // removal of an absent stream tells nothing.
  rig_->network()->MuteUpStream(2, true);
  rig_->network()->RemoveUpStream(2);
  rig_->network()->RemoveUpStream(1);
  Sync();
  // Audio is 8, big is 1 and sub is 4. The first state is 8 + 1, the sub stream makes it 0x0D, and
  // the mute takes big away first, leaving 0x0C. Removing the small stream gives 0x0C again since
  // it is not shown, and without audio 0x04 remains.
  EXPECT_EQ(LocalStates(), (States{0x09, 0x0D, 0x0C, 0x0C, 0x04}));

  // Cancelling the configuration ends the updates.
  rig_->network()->setMixTranscodingConfig(nullptr);
  rig_->network()->AddUpStream({1});
  rig_->network()->RemoveUpStream(7);
  Sync();
  // Still the five from before: with the layout gone, neither the new audio stream nor the removed
  // sub stream is told to the manager.
  EXPECT_EQ(templates_->locals().size(), 5u);
}

// Each state is what the member publishes, cut to what is received from it. Bob publishes 0x0F,
// but with only his big video received he appears as 1, and carol is listed with 0 while nothing
// of hers is received.
TEST_F(MixStreamStateTest, RemoteStreamsAreHandedAsPublishedAndReceived) {
  ASSERT_TRUE(Enter());
  // Bob publishes everything; Carol big video muted and audio.
  ASSERT_TRUE(pusher_->PushUserList(
      1, {UserAccount{kBob, "bob", 0, 0x0F}, UserAccount{kCarol, "carol", 0, 0x19}}));
  ASSERT_TRUE(WaitUntil([this] { return core()->AVUserList().size() == 2; }));

  // Below mode 2 requests and cancels tell the manager nothing.
  rig_->network()->RequestDownStream(kBob, 1, 1);
  SetMode(1);
  rig_->network()->RequestDownStream(kBob, 2, 1);
  rig_->network()->CancelDownStream(kBob, 2, 1);
  rig_->network()->CancelDownStreams({StreamKey{kBob, 1}}, 1);
  Sync();
  EXPECT_TRUE(templates_->remotes().empty());

  SetMode(2);
  // Each requested creation hands every member over, its state bits cut
  // to what is received (Bob's audio was cancelled above).
  rig_->network()->RequestDownStream(kBob, 2, 1);
  Sync();
  rig_->network()->RequestDownStream(kBob, 7, 1);
  Sync();
  // Small in place of big: the removed big stream and the new small one.
  rig_->network()->RequestDownStream(kBob, 3, 1);
  Sync();
  // Carol's big video is muted: the received stream keeps its publish bit
  // and loses the mute bit with every other one not received.
  rig_->network()->RequestDownStreams({StreamKey{kCarol, 2}, StreamKey{kCarol, 1}}, 1);
  Sync();
  // Bob goes from 1 (big) to 5 with the sub stream's 4, then to 6 when small, which is 2, replaces
  // big in a single update. Carol's list of two streams brings two updates: 1 for big, then 9 with
  // audio. Her mute bit 0x10 does not appear.
  EXPECT_EQ(templates_->remotes(), (Lines{"bob=1,carol=0", "bob=5,carol=0", "bob=6,carol=0",
                                          "bob=6,carol=1", "bob=6,carol=9"}));

  // A creation without the request mark tells nothing, and an unrequested
  // audio stream nobody wished for is not counted as received.
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl& core) { core.CreateDownStream(kBob, 1, false); }));
  EXPECT_EQ(templates_->remotes().size(), 5u);

  // Cancels, single and list form, each hand the list over once.
  rig_->network()->CancelDownStream(kBob, 7, 1);
  Sync();
  rig_->network()->CancelDownStreams({StreamKey{kCarol, 1}, StreamKey{kCarol, 2}}, 1);
  Sync();
  // An unknown member is still followed by an update.
  rig_->network()->CancelDownStream(999, 2, 1);
  Sync();
  const Lines remotes = templates_->remotes();
  ASSERT_EQ(remotes.size(), 8u);
  // The first five entries were checked above. Bob loses the sub stream's 4 and drops from 6 to 2.
  // Carol's two cancels come as one list and make one update, and the unknown member 999 repeats
  // the last state.
  EXPECT_EQ(Lines(remotes.begin() + 5, remotes.end()),
            (Lines{"bob=2,carol=9", "bob=2,carol=0", "bob=2,carol=0"}));
}

TEST_F(MixStreamStateTest, MembersComingAndGoingReachTheManager) {
  // Receive mode 1 asks for every member's audio as it enters.
  ASSERT_TRUE(Enter(1));
  SetMode(2);
  ASSERT_TRUE(pusher_->PushUserList(1, {UserAccount{kBob, "bob", 0, 0x4B}}));
  // Exactly one update is expected although two streams are received for bob. A second one would
  // make the later wait for two updates end too early.
  ASSERT_TRUE(WaitUntil([this] { return templates_->remotes().size() == 1; }));
  Sync();
  // Audio requested; big video wished by the automatic receiving; the
  // audio mute bit and the small stream are not received.
  EXPECT_EQ(templates_->remotes(), (Lines{"bob=9"}));

  // Bob leaves: his streams are cancelled and the manager learns nobody.
  ASSERT_TRUE(pusher_->PushUserList(2, {}));
  ASSERT_TRUE(WaitUntil([this] { return templates_->remotes().size() == 2; }));
  // The empty text stands for an update that lists no members. The wait above has already shown
  // that this second update really came.
  EXPECT_EQ(templates_->remotes().back(), "");
}

}  // namespace
}  // namespace zomirel
