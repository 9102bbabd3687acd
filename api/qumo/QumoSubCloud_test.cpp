#include "api/qumo/QumoSubCloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "platform/DispatchQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_sub_cloud_test {

using testkit::CallLog;
using testkit::FakeCapture;
using testkit::RecordingNetwork;
using testkit::Settle;
using test::LogCapture;

// A main engine with a recording camera, whose first facade is its own and
// every later one a sub cloud's; each facade records into its own log.
class SubCloudRig {
 public:
  SubCloudRig() {
    platform::DispatchQueue::DrainMainQueue();
    auto services = testkit::RecordingServices(main_calls);
    services.make_network = [this](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> {
      auto network = std::make_shared<RecordingNetwork>(networks.empty() ? main_calls : sub_calls);
      networks.push_back(network);
      return network;
    };
    services.make_capture = [this](int32_t type) {
      auto capture = std::make_shared<FakeCapture>(type, main_calls);
      if (type == 2) camera = capture;
      return capture;
    };
    main = QumoEngine::Create(std::move(services));
    Settle(*main);
    main_calls->Clear();
  }
  ~SubCloudRig() {
    if (main) Settle(*main);
  }
  std::shared_ptr<QumoSubCloud> CreateSub() {
    auto sub = std::dynamic_pointer_cast<QumoSubCloud>(main->createSubCloud());
    Settle(*main);
    return sub;
  }

  std::shared_ptr<CallLog> main_calls = std::make_shared<CallLog>();
  std::shared_ptr<CallLog> sub_calls = std::make_shared<CallLog>();
  std::vector<std::shared_ptr<RecordingNetwork>> networks;
  std::shared_ptr<FakeCapture> camera;
  std::shared_ptr<QumoEngine> main;
};

std::shared_ptr<QumoParams> Room(uint32_t roomId) {
  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = 1400000001;
  params->userId = "alice-sub";
  params->userSig = "sig";
  params->roomId = roomId;
  params->role = QumoRoleAudience;
  return params;
}

class QumoSubCloudTest : public test::TestWithHome {
 protected:
  SubCloudRig rig_;
};

TEST_F(QumoSubCloudTest, ASubCloudEntersItsRoomThroughItsOwnFacadeWithoutTouchingCapture) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(rig_.networks.size(), 2u) << "a facade of its own";
  EXPECT_EQ(sub->mainCloud(), rig_.main);
  EXPECT_EQ(sub->engine()->queue(), rig_.main->queue()) << "the main cloud's queue";
  EXPECT_EQ(sub->delegateQueue(), rig_.main->delegateQueue());

  sub->enterRoom(Room(456), QumoAppSceneVideoCall);
  sub->startLocalPreview(nullptr);
  sub->startLocalAudio();
  Settle(*rig_.main);
  ASSERT_EQ(rig_.networks[1]->Entries().size(), 1u);
  EXPECT_EQ(rig_.networks[1]->Entries()[0].room_id, 456u);
  EXPECT_TRUE(rig_.networks[0]->Entries().empty());
  EXPECT_TRUE(rig_.main_calls->StartingWith("capture").empty()) << "the main cloud's camera is not the sub's";
}

TEST_F(QumoSubCloudTest, OnlyTheMainEngineStartsAndShutsTheOnlineLogMonitor) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  LogCapture capture;
  sub->enterRoom(Room(456), QumoAppSceneVideoCall);
  Settle(*rig_.main);
  ASSERT_TRUE(rig_.networks[1]->Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  Settle(*rig_.main);
  sub->exitRoom();
  Settle(*rig_.main);
  EXPECT_TRUE(capture.Matching("mirel::monitor").empty());

  rig_.main->enterRoom(Room(123), QumoAppSceneVideoCall);
  Settle(*rig_.main);
  EXPECT_EQ(capture.Matching("mirel::monitor Init").size(), 1u);
}

TEST_F(QumoSubCloudTest, ServerCaptureSettingsGoToTheMainCloudAndAreDroppedWithoutIt) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  const std::string applied = "onRecvAudioServerConfig iobufferDurationFactor:";
  QumoAudioServerConfig config;
  auto push = [&] {
    return rig_.networks[1]->Raise([&](QumoNetworkListener& l) { l.onRecvAudioServerConfig(config); });
  };
  {
    LogCapture capture;
    sub->enterRoom(Room(456), QumoAppSceneVideoCall);
    Settle(*rig_.main);
    ASSERT_TRUE(push());
    Settle(*rig_.main);
    EXPECT_EQ(capture.Matching(applied).size(), 1u);
  }
  auto engine = sub->engine();
  rig_.main.reset();
  LogCapture capture;
  ASSERT_TRUE(push());
  engine->queue()->Sync([] {});
  EXPECT_TRUE(capture.Matching(applied).empty());
}

class VolumeAnswers : public QumoImplementing<VolumeAnswers, QumoCloudDelegate>, public CallLog {
 public:
  void onUserVoiceVolume(const std::vector<std::shared_ptr<const QumoVolumeInfo>>& volumes,
                         int64_t totalVolume) override {
    Add("volumes:" + std::to_string(volumes.size()) + " total:" + std::to_string(totalVolume));
  }
};

TEST_F(QumoSubCloudTest, VolumesCarryNoTotalAndLeaveTheDeviceWatcherToTheMainCloud) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  auto answers = std::make_shared<VolumeAnswers>();
  sub->setDelegate(answers);
  sub->enableAudioVolumeEvaluation(300);
  Settle(*rig_.main);
  EXPECT_FALSE(sub->engine()->isCheckingAudioDevices());
  sub->engine()->asyncRun([](QumoEngine& e) { e.volumeCallbackWithMicVolume(40, 75); });
  rig_.main->asyncRun([](QumoEngine& e) { e.volumeCallbackWithMicVolume(40, 75); });
  Settle(*rig_.main);
  EXPECT_EQ(answers->Calls(), std::vector<std::string>{"volumes:1 total:0"});
  rig_.main->enableAudioVolumeEvaluation(300);
  Settle(*rig_.main);
  EXPECT_TRUE(rig_.main->isCheckingAudioDevices()) << "the main cloud's own watcher";
  rig_.main->enableAudioVolumeEvaluation(0);
  Settle(*rig_.main);
}

TEST_F(QumoSubCloudTest, CaptureDeviceAndSpeedTestCallsAnswerNothingOrMinusOne) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->enableEncSmallVideoStream(true, std::make_shared<QumoVideoEncParam>()), -1);
  EXPECT_EQ(sub->setCurrentCameraDevice("cam"), -1);
  EXPECT_EQ(sub->stopScreenCapture(), -1);
  EXPECT_EQ(sub->startAudioRecording(QumoAudioRecordingParams{}), -1);
  EXPECT_EQ(sub->getAudioCaptureVolume(), 0);
  EXPECT_EQ(sub->getBeautyManager(), nullptr);
  EXPECT_EQ(sub->createSubCloud(), nullptr);
  EXPECT_TRUE(sub->getScreenCaptureSources({}, {}).empty());
  EXPECT_EQ(sub->setBGMPosition(10), -1);
  sub->stopAllAudioEffects();

  bool called = false;
  sub->startSpeedTest(1, std::string("u"), std::string("s"),
                      [&called](std::shared_ptr<QumoSpeedTestResult>, uint32_t, uint32_t) { called = true; });
  auto qos = std::make_shared<QumoNetworkQosParam>();
  qos->preference = 0;
  sub->setNetworkQosParam(qos);
  Settle(*rig_.main);
  EXPECT_FALSE(called);
  EXPECT_EQ(qos->preference, 0) << "left as given";
  EXPECT_TRUE(rig_.sub_calls->StartingWith("net.StartSpeedTest").empty());
  EXPECT_TRUE(rig_.main_calls->StartingWith("net.StartSpeedTest").empty());
  EXPECT_TRUE(rig_.sub_calls->StartingWith("net.SetVideoQuality").empty());
  EXPECT_EQ(rig_.main_calls->Count("make_effects"), 0u) << "music and effects are the main cloud's";
}

TEST_F(QumoSubCloudTest, UnmutingVideoOnASubCloudMovesTheCameraStreamToItAndMakesTheMainCameraPush) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  sub->muteLocalVideo(true);
  Settle(*rig_.main);
  EXPECT_FALSE(rig_.main->isPublishingInCloud(sub->engine().get(), QumoEngine::kStreamBig));
  EXPECT_EQ(rig_.main_calls->Count("capture2.startPush"), 0u);

  sub->muteLocalVideo(false);
  Settle(*rig_.main);
  EXPECT_TRUE(rig_.main->isPublishingInCloud(sub->engine().get(), QumoEngine::kStreamBig));
  EXPECT_FALSE(rig_.main->isPublishingInCloud(rig_.main.get(), QumoEngine::kStreamBig));
  EXPECT_EQ(rig_.main_calls->Count("capture2.startPush"), 1u);

  sub->muteLocalAudio(false);
  Settle(*rig_.main);
  EXPECT_TRUE(rig_.main->isPublishingInCloud(sub->engine().get(), QumoEngine::kStreamAudio));
}

TEST_F(QumoSubCloudTest, EnteringAnnouncesTheMainCloudsStreamsThatTheSubCloudPublishes) {
  auto sub = rig_.CreateSub();
  ASSERT_NE(sub, nullptr);
  sub->muteLocalVideo(false);
  Settle(*rig_.main);
  rig_.main_calls->Clear();
  rig_.sub_calls->Clear();
  sub->enterRoom(Room(456), QumoAppSceneVideoCall);
  Settle(*rig_.main);
  const auto sent = rig_.sub_calls->StartingWith("net.");
  const auto added = std::find(sent.begin(), sent.end(), "net.AddUpStream:2");
  const auto entered = std::find(sent.begin(), sent.end(), "net.EnterRoom");
  ASSERT_NE(added, sent.end()) << "the camera stream, announced to the sub cloud's facade";
  EXPECT_LT(added, entered) << "before the entry itself";
  EXPECT_TRUE(rig_.main_calls->StartingWith("net.").empty());
  EXPECT_TRUE(rig_.sub_calls->StartingWith("net.FlushVideoEncodeConfig").empty()) << "the main cloud's to flush";
}

TEST_F(QumoSubCloudTest, OnlyASubCloudOfThisEngineIsDestroyed) {
  SubCloudRig other;
  auto foreign = other.CreateSub();
  auto own = rig_.CreateSub();
  ASSERT_NE(foreign, nullptr);
  ASSERT_NE(own, nullptr);
  rig_.main->destroySubCloud(foreign);
  rig_.main->destroySubCloud(nullptr);
  Settle(*rig_.main);
  Settle(*other.main);
  EXPECT_EQ(other.sub_calls->Count("net.Uninit"), 0u);
  EXPECT_EQ(rig_.sub_calls->Count("net.Uninit"), 0u);

  rig_.main->destroySubCloud(own);
  Settle(*rig_.main);
  EXPECT_EQ(rig_.sub_calls->Count("net.Uninit"), 1u);
  EXPECT_EQ(rig_.main_calls->Count("net.Uninit"), 0u) << "the main cloud stays";
  // Given back twice: it is no longer among this engine's sub clouds.
  rig_.main->destroySubCloud(own);
  Settle(*rig_.main);
  EXPECT_EQ(rig_.sub_calls->Count("net.Uninit"), 1u);
}

}  // namespace qumo_sub_cloud_test
}  // namespace zomirel::api
