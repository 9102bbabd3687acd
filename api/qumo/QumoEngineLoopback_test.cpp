// The engine with the real room core behind its facade, against the
// loopback service over loopback UDP, on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "tests/service/FakeSpeedTestAccessPoint.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_loopback_test {

using test::FakeClock;
using test::LoopbackRoomRig;
using testkit::CallLog;
using testkit::Settle;

constexpr uint32_t kCmdEnterRoom = 0x2001;
// The room the service places the clients in, as its pushes name it.
constexpr uint32_t kRoomNum = 4321;
constexpr uint32_t kLocation = 77;
constexpr int64_t kLimitMs = 10000;

class RoomResults : public QumoImplementing<RoomResults, QumoCloudDelegate>, public CallLog {
 public:
  void onEnterRoom(int64_t result) override { Add("onEnterRoom:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { Add("onExitRoom:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& message, const void*) override {
    Add("onError:" + std::to_string(code) + ":" + message);
  }
};

// What a member of the room looks like from the engine's side.
class MemberResults : public QumoImplementing<MemberResults, QumoCloudDelegate>, public CallLog {
 public:
  void onEnterRoom(int64_t) override { Add("onEnterRoom"); }
  void onRemoteUserEnterRoom(const std::string& userId) override { Add("onRemoteUserEnterRoom:" + userId); }
  void onUserEnter(const std::string& userId) override { Add("onUserEnter:" + userId); }
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    Add("audio:" + userId + "," + std::to_string(available));
  }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    Add("video:" + userId + "," + std::to_string(available));
  }
};

class QumoEngineLoopbackTest : public test::TestWithHome {
 protected:
  // The engine with the real room core behind its facade, reading the
  // rig's service.
  // `side` adds side services of the core's own.
  void StartEngine(LoopbackRoomRig& rig, const std::shared_ptr<QumoCloudDelegate>& delegate,
                   const std::function<void(QumoNetworkServices&)>& side = nullptr) {
    QumoNetworkServices room;
    room.key_points = &key_points_;
    room.log_uploader = &uploader_;
    if (side) side(room);
    network_ = std::make_shared<QumoNetwork>(LoopbackRoomRig::kTerminalType, QumoNetwork::PackSdkVersion(8, 5, 851),
                                             room);
    std::weak_ptr<QumoNetworkImpl> core = network_->impl();
    rig.AddQuietPart(
        [core](test::QuietWait::Round& round) { LoopbackRoomRig::ReadCoreWork(round, "engine", core.lock()); });
    auto calls = calls_;
    auto services = testkit::RecordingServices(calls);
    services.make_remote_render = [calls]() -> std::shared_ptr<ZoIRemoteRender> {
      return std::make_shared<testkit::FakeRemoteRender>(calls);
    };
    services.make_network = [network = network_](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> {
      return std::make_shared<QumoNetworkFacade>(network);
    };
    engine_ = QumoEngine::Create(services);
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate);
    Settle(*engine_);
  }
  // Enters as "carol"; the main queue is not run.
  void EnterEngine(LoopbackRoomRig& rig) {
    auto params = std::make_shared<QumoParams>();
    params->sdkAppId = LoopbackRoomRig::kAppId;
    params->userId = "carol";
    params->userSig = "carol-user-signature";
    params->roomId = LoopbackRoomRig::kRoomId;
    const int64_t start = rig.NowMs();
    engine_->enterRoom(params, QumoAppSceneVideoCall);
    while (RoomState() != QumoEngine::kInRoom && rig.NowMs() - start < kLimitMs) rig.AdvanceMs(100);
    ASSERT_EQ(RoomState(), QumoEngine::kInRoom);
  }
  uint64_t RoomState() {
    uint64_t state = 0;
    engine_->syncRun([&](QumoEngine& e) { state = e.roomState(); });
    return state;
  }
  // The service answers entries with the room and location its pushes name.
  static void ReplyWithRoom(LoopbackRoomRig& rig) {
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kRoomNum;
    reply.uint32_locationid = kLocation;
    rig.access().SetEnterRoomReply(reply);
  }
  // Bob enters after the engine, and the service lists him, publishing
  // audio and big video, to the engine.
  static void BobEnters(LoopbackRoomRig& rig, test::SecondRoomClient& bob, uint64_t* bobId) {
    uint64_t engineId = 0;
    ASSERT_TRUE(bob.Enter(rig, &engineId, bobId));
    test::LoopbackRoomPusher pusher(rig.access(), kRoomNum, kLocation);
    ASSERT_TRUE(pusher.PushUserList(1, {test::MemberAccount(*bobId, "bob", 0x09)}));
  }
  // Settles the service and the engine until `done`; false when it never is.
  bool SettledUntil(LoopbackRoomRig& rig, const std::function<bool()>& done) {
    return testkit::WaitUntil([&] {
      rig.Settle();
      Settle(*engine_);
      return done();
    });
  }
  void StopEngine() {
    engine_->destroyClean();
    ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine_));
    if (auto work = network_->impl()->work_looper()) test::SyncLooper(*work);
    network_.reset();
    uploader_.Stop();
  }

  // Declared before the rig and the core, so that it outlives their loopers.
  FakeClock clock_;
  ZoCKeyPointReportModule key_points_;
  ZoCLogUploader uploader_;
  std::shared_ptr<QumoNetwork> network_;
  std::shared_ptr<QumoEngine> engine_;
  // What the engine asked of its modules.
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
};

TEST_F(QumoEngineLoopbackTest, EnteringGivesTheElapsedTimeAndLeavingGivesOneExit) {
  platform::DispatchQueue::DrainMainQueue();
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  auto results = std::make_shared<RoomResults>();
  StartEngine(rig, results);
  auto engine = engine_;

  // The main queue is left alone until the entry is through, so the
  // elapsed time the delegate hears is known to the millisecond.
  const int64_t start = rig.NowMs();
  EnterEngine(rig);
  clock_.AdvanceMs(37);
  Settle(*engine);
  EXPECT_EQ(results->Calls(), (std::vector<std::string>{"onEnterRoom:" + std::to_string(rig.NowMs() - start)}));
  // The access server saw the engine's record.
  const auto entries = rig.access().RequestsOf(kCmdEnterRoom);
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().decrypted);

  engine->exitRoom();
  Settle(*engine);
  // Let the server's confirmation come back and be swallowed.
  rig.AdvanceMs(1000);
  Settle(*engine);
  EXPECT_EQ(results->Calls().size(), 2u);
  EXPECT_EQ(results->Calls().back(), "onExitRoom:0");

  engine.reset();
  StopEngine();
}

TEST_F(QumoEngineLoopbackTest, ASecondClientEnteringIsAMemberWithItsAudioAvailable) {
  platform::DispatchQueue::DrainMainQueue();
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ReplyWithRoom(rig);
  auto results = std::make_shared<MemberResults>();
  StartEngine(rig, results);
  EnterEngine(rig);

  {
    test::SecondRoomClient bob;
    uint64_t bob_id = 0;
    ASSERT_NO_FATAL_FAILURE(BobEnters(rig, bob, &bob_id));
    ASSERT_TRUE(SettledUntil(rig, [&] { return results->Calls().size() >= 4; }));
    auto calls = results->Calls();
    std::sort(calls.begin(), calls.end());
    // No video yet: under automatic reception it waits for bob's first key
    // frame.
    EXPECT_EQ(calls, (std::vector<std::string>{"audio:bob,1", "onEnterRoom", "onRemoteUserEnterRoom:bob",
                                               "onUserEnter:bob"}));
    std::optional<std::string> found;
    engine_->syncRun([&](QumoEngine& e) { found = e.userIDFromTinyID(std::to_string(bob_id)); });
    EXPECT_EQ(found, "bob");
    // Bob's audio plays through a module of his own.
    const auto made = calls_->Calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "render:" + std::to_string(bob_id) + ".startForRealTimePlay:1"), 1);
  }
  StopEngine();
}

// ---- the speed test against a loopback access point ----

TEST_F(QumoEngineLoopbackTest, ASpeedTestReachesTheApplicationFromTheAccessPointTheEndpointNames) {
  platform::DispatchQueue::DrainMainQueue();
  test::FakeHttpsServer https;
  ASSERT_TRUE(https.Start(home_.root()));
  test::FakeSpeedTestAccessPoint point;
  ASSERT_TRUE(point.Open());
  const std::string list =
      R"({"RspHead":{"Cmd":1004,"SeqNo":1,"ActionStatus":"OK","ErrorInfo":"","ErrorCode":0},)"
      R"("RspBody":{"TinyId":81985529216486895,"PacketNum":3,"Interval":5,"Timeout":400,)"
      R"("PacketLen":120,"AccessList":[{"SpeedTestKey":"key1","Ip":"127.0.0.1","Port":)" +
      std::to_string(point.port()) + R"(,"Type":1}]}})";
  https.Route("/speed", [list](const test::FakeHttpsRequest& r) {
    test::FakeHttpsResponse out;
    out.body = r.body.find("1003") != std::string::npos ? list : "{}";
    return out;
  });
  LoopbackRoomRig::Options options;
  options.extra_config = R"("speedtest": {"url": ")" + https.Url("/speed") + R"("}, "https": {"ca_file": ")" +
                         https.ca_file() + R"("})";
  LoopbackRoomRig rig(clock_, options);
  ASSERT_TRUE(rig.Start());
  StartEngine(rig, std::make_shared<RoomResults>(),
              [](QumoNetworkServices& room) { room.make_speed_test = MakeRoomServices().make_speed_test; });
  EnterEngine(rig);

  struct Answer {
    QumoSpeedTestResult result;
    uint32_t finished = 0;
    uint32_t total = 0;
  };
  std::vector<Answer> answers;
  test::LogCapture log;
  engine_->startSpeedTest(LoopbackRoomRig::kAppId, std::string("carol"), std::string("carol-user-signature"),
                          [&answers](std::shared_ptr<QumoSpeedTestResult> result, uint32_t finished,
                                     uint32_t total) { answers.push_back({*result, finished, total}); });
  // The endpoint answers in real time; the probes then go by the test's clock,
  // which moves only once every probe sent has had its answer.
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Contains("start upload"); }));
  for (int step = 0; step < 200 && answers.empty(); ++step) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return point.Answered() == point.Probes().size(); }));
    rig.AdvanceMs(10, 10);
    Settle(*engine_);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result.ip, "127.0.0.1");
  EXPECT_EQ(answers[0].finished, 1u);
  EXPECT_EQ(answers[0].total, 1u);
  // The losses depend on how the packets met the test's clock; whatever
  // they are, the quality is rated from the worse of them.
  const QumoSpeedTestResult& got = answers[0].result;
  for (float rate : {got.upLostRate, got.downLostRate}) {
    EXPECT_GE(rate, 0.0f);
    EXPECT_LE(rate, 1.0f);
  }
  const auto worst = static_cast<uint32_t>(std::lround(std::max(got.upLostRate, got.downLostRate) * 100.0f));
  EXPECT_EQ(got.quality, QumoEngine::calcNetworkQuality(worst, got.rtt, false));
  EXPECT_NE(got.quality, QumoQuality_Unknown);
  EXPECT_FALSE(point.Probes().empty());
  StopEngine();
}

// Custom messages as the application sees them, without their sequence
// numbers (they start at random): "msg:<user>,<cmd>,<data>".
class MessageResults : public QumoImplementing<MessageResults, QumoCloudDelegate>, public CallLog {
 public:
  void onRemoteUserEnterRoom(const std::string& userId) override { Add("onRemoteUserEnterRoom:" + userId); }
  void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t /*seq*/,
                                const QumoBytes& message) override {
    Add("msg:" + userId + "," + std::to_string(cmdID) + "," + std::string(message.begin(), message.end()));
  }
};

TEST_F(QumoEngineLoopbackTest, CustomMessagesPassBetweenTheEngineAndASecondClient) {
  platform::DispatchQueue::DrainMainQueue();
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ReplyWithRoom(rig);
  auto results = std::make_shared<MessageResults>();
  StartEngine(rig, results);
  EnterEngine(rig);

  {
    test::SecondRoomClient bob;
    uint64_t bob_id = 0;
    ASSERT_NO_FATAL_FAILURE(BobEnters(rig, bob, &bob_id));
    ASSERT_TRUE(SettledUntil(rig, [&] { return results->Count("onRemoteUserEnterRoom:bob") == 1; }));

    bob.net().sendCustomCmdMsg(9, "hello", true, true);
    ASSERT_TRUE(SettledUntil(rig, [&] { return !results->StartingWith("msg:").empty(); }));
    EXPECT_EQ(results->StartingWith("msg:"), (std::vector<std::string>{"msg:bob,9,hello"}));

    ASSERT_TRUE(engine_->sendCustomCmdMsg(8, QumoBytes{'h', 'i'}, true, false));
    ASSERT_TRUE(SettledUntil(rig, [&] { return bob.listener().Count("onRecvCustomCmdMsg(8,") == 1; }));
    EXPECT_EQ(rig.access().messages().relayed().back().data, "hi");
  }
  StopEngine();
}

}  // namespace qumo_engine_loopback_test
}  // namespace zomirel::api
