// The engine with the real room core behind its facade, against the
// loopback service over loopback UDP, on the fake clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_loopback_test {

using test::FakeClock;
using test::LoopbackRoomRig;
using testkit::CallLog;
using testkit::Settle;

constexpr uint32_t kCmdEnterRoom = 0x2001;
constexpr int64_t kLimitMs = 10000;

class RoomResults : public QumoImplementing<RoomResults, QumoCloudDelegate>, public CallLog {
 public:
  void onEnterRoom(int64_t result) override { Add("onEnterRoom:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { Add("onExitRoom:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& message, const void*) override {
    Add("onError:" + std::to_string(code) + ":" + message);
  }
};

class QumoEngineLoopbackTest : public test::TestWithHome {
 protected:
  // Declared before the rig and the core, so that it outlives their loopers.
  FakeClock clock_;
};

TEST_F(QumoEngineLoopbackTest, EnteringGivesTheElapsedTimeAndLeavingGivesOneExit) {
  platform::DispatchQueue::DrainMainQueue();
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());

  ZoCKeyPointReportModule key_points;
  ZoCLogUploader uploader;
  QumoNetworkServices room;
  room.key_points = &key_points;
  room.log_uploader = &uploader;
  auto network = std::make_shared<QumoNetwork>(LoopbackRoomRig::kTerminalType,
                                               QumoNetwork::PackSdkVersion(8, 5, 851), room);
  std::weak_ptr<QumoNetworkImpl> core = network->impl();
  rig.AddQuietPart([core](test::QuietWait::Round& round) { LoopbackRoomRig::ReadCoreWork(round, "engine", core.lock()); });

  auto services = testkit::RecordingServices(std::make_shared<CallLog>());
  services.make_network = [network](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> {
    return std::make_shared<QumoNetworkFacade>(network);
  };
  auto engine = QumoEngine::Create(services);
  ASSERT_NE(engine, nullptr);
  auto results = std::make_shared<RoomResults>();
  engine->setDelegate(results);
  Settle(*engine);

  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = LoopbackRoomRig::kAppId;
  params->userId = "carol";
  params->userSig = "carol-user-signature";
  params->roomId = LoopbackRoomRig::kRoomId;
  const int64_t start = rig.NowMs();
  engine->enterRoom(params, QumoAppSceneVideoCall);

  // The main queue is left alone until the entry is through, so the
  // elapsed time the delegate hears is known to the millisecond.
  auto roomState = [&] {
    uint64_t state = 0;
    engine->syncRun([&](QumoEngine& e) { state = e.roomState(); });
    return state;
  };
  while (roomState() != QumoEngine::kInRoom && rig.NowMs() - start < kLimitMs) rig.AdvanceMs(100);
  ASSERT_EQ(roomState(), QumoEngine::kInRoom);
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

  engine->destroyClean();
  std::weak_ptr<QumoEngine> weak = engine;
  engine.reset();
  ASSERT_TRUE(testkit::WaitUntil([&] { return weak.expired(); }));
  if (auto work = network->impl()->work_looper()) test::SyncLooper(*work);
  network.reset();
  uploader.Stop();
}

}  // namespace qumo_engine_loopback_test
}  // namespace zomirel::api
