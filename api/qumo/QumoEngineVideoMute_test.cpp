/*
 * Checks video muting by comparing, as strings and in order, what the engine asks of a recording
 * network, camera and screen capture. The engine's calls only queue work, so Settle has to come
 * before the results are read, and the call log is cleared between stages so that an expected list
 * covers the last stage alone. In those strings 2 is the big stream, 3 the small and 7 the sub
 * stream. One test puts the real camera module behind the engine instead, to see the limits that
 * module applies itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/qumo/QumoCaptureAndEncAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "platform/gl/View.h"
#include "platform/image/Image.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_video_mute_test {

using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::Settle;

// Two by two pixels at four bytes each, hence the 16-byte buffer.
std::shared_ptr<platform::Image> AnImage() {
  return platform::Image::FromBgra(2, 2, std::vector<uint8_t>(2 * 2 * 4, 0x80));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own rig and
// an empty history of calls.
class QumoEngineLocalVideoMuteTest : public test::TestWithHome {
 protected:
  QumoEngine& engine() { return *rig_.engine; }
  LocalMediaRig rig_;
};

// The rig has neither a mute image nor black frames, so shouldMuteVideo() is true and the network
// sees 2,1. The event string reads as code, mute flag, empty parameter and stream; there is one
// because the small stream is off.
TEST_F(QumoEngineLocalVideoMuteTest, MutingWithNothingToSendMutesTheUpStream) {
  auto events = LocalEvents::Listen();
  engine().muteLocalVideo(true);
  Settle(engine());
  EXPECT_TRUE(engine().shouldMuteVideo());
  EXPECT_EQ(rig_.Calls("net.MuteUpStream"), (std::vector<std::string>{"net.MuteUpStream:2,1"}));
  EXPECT_EQ(rig_.Calls("capture2.setVideoMuted"), (std::vector<std::string>{"capture2.setVideoMuted:YES"}));
  EXPECT_EQ(events->Of(4006), (std::vector<std::string>{"4006:1:-:2"}));
}

// The two equal 2,0 entries have different causes: setting the image works out the mute while
// nothing is muted, then muting works it out again with the image available.
TEST_F(QumoEngineLocalVideoMuteTest, AMuteImageOrBlackFramesKeepTheUpStreamOpen) {
  engine().setVideoMuteImage(AnImage(), 30);
  engine().muteLocalVideo(true);
  Settle(engine());
  EXPECT_FALSE(engine().shouldMuteVideo());
  EXPECT_EQ(rig_.Calls("net.MuteUpStream"), (std::vector<std::string>{"net.MuteUpStream:2,0", "net.MuteUpStream:2,0"}));
  EXPECT_EQ(rig_.Calls("capture2.setPause"),
            (std::vector<std::string>{"capture2.setPauseImage:image", "capture2.setPauseFPS:30"}));

  // Taking the image away while muted closes the up stream; black frames
  // open it again.
  rig_.calls->Clear();
  // Both calls are queued before one Settle and run in order. The null image gives 2,1; enabling
  // black frames then adds the stream before opening it, so the list also pins the order of steps
  // inside enableBlackStream.
  engine().setVideoMuteImage(nullptr, 5);
  engine().enableBlackStream(true);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net."),
            (std::vector<std::string>{"net.MuteUpStream:2,1", "net.EnableBlackStream:1", "net.AddUpStream:2",
                                      "net.MuteUpStream:2,0"}));
  EXPECT_EQ(rig_.Count("capture2.setEnableBlackStreamNal:YES"), 1u);
}

// The small stream and the screen capture are started first, because unmuting restarts the small
// encoder and the screen only when they are in use.
TEST_F(QumoEngineLocalVideoMuteTest, UnmutingAsksForKeyFramesOnEveryRunningEncoder) {
  rig_.OnQueue([](QumoEngine& e) { e.doSetSmallVideoEncParam(QumoVideoEncParam(), true, ZoSize{}); });
  engine().startScreenCapture(platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16));
  engine().muteLocalVideo(true);
  Settle(engine());
  rig_.calls->Clear();
  // Listening starts after the mute has settled, so only the two unmute events, one per stream,
  // are collected.
  auto events = LocalEvents::Listen();
  engine().muteLocalVideo(false);
  Settle(engine());
  EXPECT_FALSE(engine().isVideoMuted());
  EXPECT_EQ(rig_.Calls("net.MuteUpStream"), (std::vector<std::string>{"net.MuteUpStream:2,0"}));
  EXPECT_EQ(rig_.Calls("capture2.restartIDR"),
            (std::vector<std::string>{"capture2.restartIDR:2", "capture2.restartIDR:3"}));
  EXPECT_EQ(rig_.Count("screen.restartIDR"), 1u);
  EXPECT_EQ(events->Of(4006), (std::vector<std::string>{"4006:0:-:2", "4006:0:-:3"}));
}

// The real camera module holds the mute image's rate within 5..10.
TEST(QumoEngineVideoMuteImageTest, TheCameraModuleKeepsTheMuteImageRateWithinFiveToTen) {
  test::ScopedTestHome home;
  platform::DispatchQueue::DrainMainQueue();
  auto calls = std::make_shared<testkit::CallLog>();
  auto network = std::make_shared<testkit::RecordingNetwork>(calls);
  QumoEngineServices services = testkit::RecordingServicesWithNetwork(calls, network);
  std::shared_ptr<ZoCCaptureAndEnc> camera;
  // The lambda keeps the big stream's module in camera so that the test can read it past the
  // adapter. It holds camera by reference, so camera is declared before the engine and outlives
  // it.
  services.make_capture = [&camera](int32_t type) -> std::shared_ptr<ZoICaptureAndEnc> {
    auto module = ZoCCaptureAndEnc::initWithStreamType(type);
    if (type == 2) camera = module;
    return std::make_shared<QumoCaptureAndEncAdapter>(module);
  };
  auto engine = QumoEngine::Create(std::move(services));
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(camera, nullptr);
  // Each pair is the rate asked for and the rate held: 30 comes down to 10, 1 goes up to 5, and 7
  // passes unchanged.
  for (const auto& [fps, held] : {std::pair<int64_t, int64_t>{30, 10}, {1, 5}, {7, 7}}) {
    engine->setVideoMuteImage(AnImage(), fps);
    Settle(*engine);
    EXPECT_EQ(camera->pauseFPS(), held) << fps;
  }
  // The image from the last round of the loop is still set, so the real module has something to
  // send and the up stream stays open.
  engine->muteLocalVideo(true);
  Settle(*engine);
  EXPECT_TRUE(camera->isBlackStreamAvailable());
  EXPECT_FALSE(engine->shouldMuteVideo());
  engine->setVideoMuteImage(nullptr, 5);
  // The module is stopped on the engine's queue, and the last Settle lets that finish before the
  // locals are destroyed.
  engine->asyncRun([](QumoEngine& e) {
    if (e.capture()) e.capture()->stop();
  });
  Settle(*engine);
}

// ---- remote members ----

constexpr uint64_t kBob = 5001;

class QumoEngineRemoteVideoMuteTest : public test::TestWithHome {
 protected:
  // Only the local side enters here. Bob comes in through BobEnters(), so a test can act on him
  // while he is still unknown.
  void SetUp() override { ASSERT_TRUE(room_.Enter()); }
  bool BobEnters() {
    return room_.Enters(testkit::Member(
        "bob", kBob, AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo | AVUserInfo::kSubVideo | AVUserInfo::kAudio));
  }
  // Keeps requests and cancels alike, in call order, and drops other network calls so that exact
  // comparisons don't depend on them.
  std::vector<std::string> Streams() {
    auto all = room_.Matching("net.");
    std::vector<std::string> out;
    for (const auto& call : all) {
      if (call.find("DownStream") != std::string::npos) out.push_back(call);
    }
    return out;
  }
  testkit::EngineInRoom room_;
};

// Before entry Bob's tinyId is 0, so the mute lives in his record alone and no stream call is
// made. Entry must then apply it: no request for big, although a view is waiting, and one cancel.
// Counting single strings leaves room for other stream calls made on entry.
TEST_F(QumoEngineRemoteVideoMuteTest, AMuteGivenBeforeEntryHoldsWhenTheMemberEnters) {
  room_.engine->muteRemoteVideoStream("bob", true);
  room_.engine->startRemoteView("bob", platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16));
  Settle(*room_.engine);
  EXPECT_TRUE(Streams().empty());
  ASSERT_TRUE(BobEnters());
  const auto streams = Streams();
  EXPECT_EQ(std::count(streams.begin(), streams.end(), "net.RequestDownStream:5001,2,1"), 0);
  EXPECT_EQ(std::count(streams.begin(), streams.end(), "net.CancelDownStream:5001,2,1"), 1);
  auto bob = room_.User("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->mainVideoMuted.load(), QumoUserInfo::kMuted);
}

TEST_F(QumoEngineRemoteVideoMuteTest, MutingOneKeepsItsSubStreamMutingAllCancelsIt) {
  ASSERT_TRUE(BobEnters());
  room_.calls->Clear();
  room_.engine->muteRemoteVideoStream("bob", true);
  Settle(*room_.engine);
  EXPECT_EQ(Streams(), (std::vector<std::string>{"net.CancelDownStream:5001,2,1", "net.CancelDownStream:5001,3,1"}));

  room_.calls->Clear();
  // Big and small are cancelled a second time, since muting everyone does not look at what was
  // muted before; the sub stream's 7 is the new entry.
  room_.engine->muteAllRemoteVideoStreams(true);
  Settle(*room_.engine);
  EXPECT_EQ(Streams(), (std::vector<std::string>{"net.CancelDownStream:5001,2,1", "net.CancelDownStream:5001,3,1",
                                                 "net.CancelDownStream:5001,7,1"}));
  EXPECT_EQ(room_.engine->remoteVideoMute(), QumoUserInfo::kMuted);
  EXPECT_EQ(room_.User("bob")->subVideoMuted.load(), QumoUserInfo::kMuted);
}

// The first unmute brings back only 2, Bob's current type, although 3 and 7 were cancelled too.
TEST_F(QumoEngineRemoteVideoMuteTest, UnmutingAllAsksForTheSubStreamOnlyWhileItsModulePlays) {
  ASSERT_TRUE(BobEnters());
  room_.engine->muteAllRemoteVideoStreams(true);
  Settle(*room_.engine);
  room_.calls->Clear();
  room_.engine->muteAllRemoteVideoStreams(false);
  Settle(*room_.engine);
  EXPECT_EQ(Streams(), (std::vector<std::string>{"net.RequestDownStream:5001,2,1"}));

  room_.engine->muteAllRemoteVideoStreams(true);
  room_.engine->startRemoteSubStreamView("bob",
                                         platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16));
  Settle(*room_.engine);
  auto sub = room_.User("bob")->subRender();
  ASSERT_NE(sub, nullptr);
  // Started by hand so that isPlaying() holds when everyone is unmuted; that is what adds the
  // request for 7.
  sub->startVideo();
  room_.calls->Clear();
  room_.engine->muteAllRemoteVideoStreams(false);
  Settle(*room_.engine);
  EXPECT_EQ(Streams(), (std::vector<std::string>{"net.RequestDownStream:5001,2,1", "net.RequestDownStream:5001,7,1"}));
}

// Bob never enters here, so an empty member list shows that no record was made under the empty id.
TEST_F(QumoEngineRemoteVideoMuteTest, AnEmptyUserIdChangesNothing) {
  room_.engine->muteRemoteVideoStream("", true);
  Settle(*room_.engine);
  EXPECT_TRUE(room_.engine->roomInfo().allUsers().empty());
  EXPECT_TRUE(Streams().empty());
}

}  // namespace qumo_engine_video_mute_test
}  // namespace zomirel::api
