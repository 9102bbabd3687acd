/*
 * Drives a sub cloud, made by a main engine, over recording fakes and checks which of the two
 * engines acts. Calls go in through the public interface or are raised on a network facade as if
 * the server had answered; what comes out is read from call logs, delegate answers and captured
 * log lines. Facade 0 belongs to the main engine and facade 1 to the sub cloud, while captures
 * record into the main log whichever cloud caused the call. Work is queued, so a test settles the
 * main engine's queue before it looks at results, and it clears a log when only later calls should
 * count.
 */
#include "api/qumo/QumoSubCloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/Qos/QumoQosDef.h"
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
  // Pending main-queue work is run out before the engine exists, and the log is cleared at the
  // end, so a test's counts start from zero and leave out what creating the engine recorded.
  SubCloudRig() {
    platform::DispatchQueue::DrainMainQueue();
    auto services = testkit::RecordingServices(main_calls);
    // The log is chosen before the facade is added to the list: the first call finds the list
    // empty and takes main_calls, later ones take sub_calls. Pushing first would give the main
    // facade the sub log. The lambda holds this, so the rig must outlive the engine's use of it.
    services.make_network = [this](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> {
      auto network = std::make_shared<RecordingNetwork>(networks.empty() ? main_calls : sub_calls);
      networks.push_back(network);
      return network;
    };
    services.make_capture = [this](int32_t type) {
      auto capture = std::make_shared<FakeCapture>(type, main_calls);
      // Type 2 is the main camera stream, which is why its calls appear in the log with the prefix
      // "capture2.".
      if (type == 2) camera = capture;
      return capture;
    };
    main = QumoEngine::Create(std::move(services));
    Settle(*main);
    main_calls->Clear();
  }
  // Some tests reset main themselves, hence the null check. Settling here lets queued work finish
  // while the logs and facades it records into still exist.
  ~SubCloudRig() {
    if (main) Settle(*main);
  }
  // The cast gives null both when no sub cloud was made and when the object is of another type, so
  // callers assert on the result before using it.
  std::shared_ptr<QumoSubCloud> CreateSub() {
    auto sub = std::dynamic_pointer_cast<QumoSubCloud>(main->createSubCloud());
    Settle(*main);
    return sub;
  }

  // Members are destroyed in reverse order, so the rig drops its engine first, then the fakes, and
  // the logs last. Keep main as the last field.
  std::shared_ptr<CallLog> main_calls = std::make_shared<CallLog>();
  std::shared_ptr<CallLog> sub_calls = std::make_shared<CallLog>();
  std::vector<std::shared_ptr<RecordingNetwork>> networks;
  std::shared_ptr<FakeCapture> camera;
  std::shared_ptr<QumoEngine> main;
};

// Parameters that pass the entry checks as long as roomId is not 0. Each call makes a new object,
// so a test may spoil one field or change the role without affecting another entry.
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
  // The test framework builds a new fixture for each test, so engines, facades and logs are not
  // shared between tests.
  SubCloudRig rig_;
};

// The sub cloud shares the main engine's queue and delegate queue, so settling the main engine
// also completes the sub's work. Preview and local audio are requested on the sub only to show
// that neither reaches a capture.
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

// The sub cloud goes through a whole entry, confirmation and exit without a monitor line. The main
// engine's entry afterwards logs exactly one Init, which shows that the text searched for is
// really the one logged.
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
  // Raised on facade 1, so the settings arrive as the sub cloud's own. The lambda reads
  // rig_.networks rather than the engine, which lets it be used again after main has been reset.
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
  // Holding the sub's engine keeps a way to the queue once rig_.main is null and Settle can no
  // longer be given it. The empty Sync block below returns only after the work queued ahead of it,
  // so the log check does not run too early.
  auto engine = sub->engine();
  rig_.main.reset();
  LogCapture capture;
  ASSERT_TRUE(push());
  engine->queue()->Sync([] {});
  EXPECT_TRUE(capture.Matching(applied).empty());
}

// Keeps only the number of entries and the total: one speaker with a total of 0 becomes "volumes:1
// total:0".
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
  // Both engines get the same values, yet the sub's delegate must hold exactly one answer, with
  // one volume and a total of 0. The comparison is of the whole list, so a second answer coming
  // from the main engine's call would fail it too.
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

// Calls that belong to the main cloud are answered at once with -1, 0, null or an empty list. The
// queue is settled before the later checks, so a callback or facade call that was merely delayed
// would still be noticed.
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
  // The object is shared with the callee, which could write a corrected value into it; the check
  // below makes sure that the caller's 0 is still there.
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

// The main engine keeps the record of which cloud publishes a stream, so the question is put to it
// with an engine pointer. Muting claims nothing; unmuting gives the big stream to the sub and
// takes it from the main cloud, and the one camera starts pushing once.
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
  // Unmuting comes before the entry, so the camera stream is already the sub's when it enters.
  // Both logs are then cleared to leave only what the entry sends.
  sub->muteLocalVideo(false);
  Settle(*rig_.main);
  rig_.main_calls->Clear();
  rig_.sub_calls->Clear();
  sub->enterRoom(Room(456), QumoAppSceneVideoCall);
  Settle(*rig_.main);
  const auto sent = rig_.sub_calls->StartingWith("net.");
  // Both searches run over the same copy of the log, since iterators are only comparable within
  // one vector. The smaller one was recorded earlier, so the stream must be announced before the
  // room is entered.
  const auto added = std::find(sent.begin(), sent.end(), "net.AddUpStream:2");
  const auto entered = std::find(sent.begin(), sent.end(), "net.EnterRoom");
  ASSERT_NE(added, sent.end()) << "the camera stream, announced to the sub cloud's facade";
  EXPECT_LT(added, entered) << "before the entry itself";
  EXPECT_TRUE(rig_.main_calls->StartingWith("net.").empty());
  EXPECT_TRUE(rig_.sub_calls->StartingWith("net.FlushVideoEncodeConfig").empty()) << "the main cloud's to flush";
}

// The main engine looks a sub cloud up among its own before destroying it: one from another engine
// and a null pointer are both ignored. Uninit on a facade is the sign that its cloud was torn
// down.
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

// Room callbacks of a sub cloud's delegate, in delivery order.
class SubRoomAnswers : public QumoImplementing<SubRoomAnswers, QumoCloudDelegate>, public CallLog {
 public:
  // Negative codes are kept and other results are written as 0, so a test need not know the exact
  // success value: 37 gives "onEnterRoom:0", while -3318 stays "onEnterRoom:-3318".
  void onEnterRoom(int64_t result) override { Add("onEnterRoom:" + std::to_string(result < 0 ? result : 0)); }
  void onExitRoom(int64_t reason) override { Add("onExitRoom:" + std::to_string(reason)); }
  void onConnectOtherRoom(const std::string& userId, int32_t code, const std::string& message) override {
    Add("onConnectOtherRoom:" + userId + "," + std::to_string(code) + "," + message);
  }
};

class QumoSubCloudRoomTest : public QumoSubCloudTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use sub_ without
  // checking it again. The delegate is set before any entry, so even a refused one is recorded.
  void SetUp() override {
    sub_ = rig_.CreateSub();
    ASSERT_NE(sub_, nullptr);
    sub_->setDelegate(answers_);
    SettleAll();
  }
  // The fake facade does not confirm an entry by itself, so a successful onEnterRoom is raised by
  // hand. Only then is the engine in the room, which the last check requires.
  void EnterAndConfirm(uint32_t roomId) {
    sub_->enterRoom(Room(roomId), QumoAppSceneVideoCall);
    SettleAll();
    ASSERT_TRUE(rig_.networks[1]->Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
    SettleAll();
    ASSERT_EQ(sub_->engine()->roomState(), QumoEngine::kInRoom);
  }
  // The engine's pointer as text, used to match the "self:" part of the sub cloud's log lines.
  std::string Self() const { return test::PointerText(sub_->engine().get()); }
  // A delegate answer can take the engine queue twice and the delegate
  // queue in between.
  void SettleAll() {
    for (int i = 0; i < 3; ++i) Settle(*rig_.main);
  }

  std::shared_ptr<QumoSubCloud> sub_;
  std::shared_ptr<SubRoomAnswers> answers_ = std::make_shared<SubRoomAnswers>();
};

// Three calls give four answers: one for the null parameters, two for the object with both a zero
// sdkAppId and an empty userSig, and one for room 0. Checking does not stop at the first bad
// field, and the state stays kNotInRoom.
TEST_F(QumoSubCloudRoomTest, EntryChecksRefuseBadParametersBeforeAnythingIsQueued) {
  auto bad = Room(456);
  bad->sdkAppId = 0;
  bad->userSig.clear();
  auto noRoom = Room(0);
  sub_->enterRoom(nullptr, QumoAppSceneVideoCall);
  sub_->enterRoom(bad, QumoAppSceneVideoCall);
  sub_->enterRoom(noRoom, QumoAppSceneVideoCall);
  SettleAll();
  EXPECT_EQ(answers_->Calls(),
            (std::vector<std::string>{"onEnterRoom:-3316", "onEnterRoom:-3317", "onEnterRoom:-3320", "onEnterRoom:-3318"}));
  EXPECT_EQ(rig_.sub_calls->Count("net.Init") + rig_.sub_calls->Count("net.EnterRoom"), 0u);
  EXPECT_EQ(sub_->engine()->roomState(), QumoEngine::kNotInRoom);
}

TEST_F(QumoSubCloudRoomTest, TheSameRoomIsNotLeftAndAnotherRoomLeavesTheFirstWithoutAnExitCallback) {
  LogCapture capture;
  EnterAndConfirm(456);
  EXPECT_TRUE(capture.Contains("enterRoom(sub) roomId:456() userId:alice-sub"));
  answers_->Clear();
  rig_.sub_calls->Clear();

  // A repeated entry is still answered with success, so an application waiting for the callback
  // gets one, but nothing is sent to the facade.
  sub_->enterRoom(Room(456), QumoAppSceneVideoCall);
  SettleAll();
  EXPECT_EQ(answers_->Calls(), std::vector<std::string>{"onEnterRoom:0"});
  EXPECT_TRUE(capture.Has(kZoLogWarning, "enter the same room[456()] again, ignore!!! self:" + Self()));
  EXPECT_EQ(rig_.sub_calls->Count("net.ExitRoom") + rig_.sub_calls->Count("net.EnterRoom"), 0u);
  EXPECT_EQ(sub_->engine()->roomState(), QumoEngine::kInRoom);

  answers_->Clear();
  // The new entry is not confirmed here, so no onEnterRoom is due either; any answer in the list
  // would be an unwanted one, such as an exit callback for room 456.
  sub_->enterRoom(Room(457), QumoAppSceneVideoCall);
  SettleAll();
  const auto sent = rig_.sub_calls->StartingWith("net.");
  const auto left = std::find(sent.begin(), sent.end(), "net.ExitRoom");
  ASSERT_NE(left, sent.end());
  EXPECT_LT(left, std::find(sent.begin(), sent.end(), "net.EnterRoom"));
  EXPECT_TRUE(answers_->Calls().empty()) << "a switch is no exit for the application";
  // Clearing sub_calls does not touch the facade's list of entries: it holds 456 and 457, and the
  // ignored repeat added nothing.
  ASSERT_EQ(rig_.networks[1]->Entries().size(), 2u);
  EXPECT_EQ(rig_.networks[1]->Entries()[1].room_id, 457u);
  EXPECT_EQ(rig_.main_calls->Count("capture2.stop"), 0u);
}

TEST_F(QumoSubCloudRoomTest, ExitingLeavesTheRoomButKeepsItsNameAndTheMainCloudsMedia) {
  // Not in a room: the mute states are cleared and nothing else happens.
  sub_->exitRoom();
  SettleAll();
  EXPECT_TRUE(answers_->Calls().empty());
  EXPECT_EQ(rig_.sub_calls->Count("net.ExitRoom"), 0u);

  EnterAndConfirm(456);
  sub_->muteLocalVideo(false);
  SettleAll();
  answers_->Clear();
  rig_.sub_calls->Clear();
  rig_.main_calls->Clear();
  sub_->exitRoom();
  SettleAll();
  // The whole list is compared, so order counts: the upstreams are removed before the room is
  // left. All four are removed although the test only unmuted video.
  EXPECT_EQ(rig_.sub_calls->StartingWith("net."),
            (std::vector<std::string>{"net.RemoveUpStream:1", "net.RemoveUpStream:2", "net.RemoveUpStream:3",
                                      "net.RemoveUpStream:7", "net.ExitRoom"}));
  EXPECT_EQ(answers_->Calls(), std::vector<std::string>{"onExitRoom:0"});
  EXPECT_EQ(sub_->engine()->roomState(), QumoEngine::kNotInRoom);
  // The parameters outlive the stay in the room, so a non-null param() does not mean that the
  // engine is in one; roomState() tells that.
  ASSERT_NE(sub_->engine()->param(), nullptr) << "kept for the next entry's comparison";
  EXPECT_EQ(sub_->engine()->param()->roomId, 456u);
  EXPECT_TRUE(rig_.main_calls->StartingWith("capture").empty()) << "the camera is the main cloud's";
  EXPECT_TRUE(rig_.main_calls->StartingWith("effects").empty());

  // Given twice, the second exit finds no room.
  sub_->exitRoom();
  SettleAll();
  EXPECT_EQ(rig_.sub_calls->Count("net.ExitRoom"), 1u);
  EXPECT_EQ(answers_->Calls().size(), 1u);
}

TEST_F(QumoSubCloudRoomTest, AnAudienceSubCloudIsRefusedACrossRoomLinkThatAnAnchorOneAsksItsOwnFacadeFor) {
  LogCapture capture;
  const std::string request = R"({"roomId":9,"userId":"u2","sign":"s1gn-90"})";
  // No room has been entered yet, and the sub cloud is already treated as audience. The refusal
  // names u2, the user id taken from the request.
  sub_->connectOtherRoom(request);
  SettleAll();
  EXPECT_EQ(answers_->Calls(),
            std::vector<std::string>{"onConnectOtherRoom:u2,-3330,ignore connect other room,for role audience"});

  auto anchor = Room(456);
  anchor->role = QumoRoleAnchor;
  sub_->enterRoom(anchor, QumoAppSceneVideoCall);
  SettleAll();
  // As an anchor the sub cloud passes the request to its facade unchanged. The capture has been
  // running since before the refused attempt, so the check on the signature covers both paths.
  sub_->connectOtherRoom(request);
  SettleAll();
  EXPECT_EQ(rig_.sub_calls->Count("net.ConnectOtherRoom:" + request), 1u);
  EXPECT_TRUE(rig_.main_calls->StartingWith("net.ConnectOtherRoom").empty());
  EXPECT_FALSE(capture.Contains("s1gn-90"));
}

TEST_F(QumoSubCloudRoomTest, JsonCommandsFollowTheSubCloudsOwnListAndKeepSecretsOutOfTheLog) {
  EnterAndConfirm(456);
  rig_.main_calls->Clear();
  rig_.sub_calls->Clear();
  LogCapture capture;
  struct Case {
    const char* json;
    const char* error;  // the error line without " self:<sub>", or "" for none
  };
  // The first three commands are refused by name and the next three pass without an error. The
  // rest are known commands with bad input: a payload type of "5" fails for being a string, and 7
  // has the right type but is not an accepted value.
  const Case cases[] = {
      {R"({"api":"cameraPreviewOrientation","params":{"orientation":1}})",
       "callExperimentalAPI[illegal api]: cameraPreviewOrientation"},
      {R"({"api":"setHeartBeatTimeoutSec","params":{"timeoutSec":5}})",
       "callExperimentalAPI[illegal api]: setHeartBeatTimeoutSec"},
      {R"({"api":"enableBlackStream","params":{"enable":1}})", "callExperimentalAPI[illegal api]: enableBlackStream"},
      {R"({"api":"keepCameraPreviewOrientation","params":{}})", ""},
      {R"({"api":"setAudioSampleRate","params":{"sampleRate":48000}})", ""},
      {R"({"api":"enableAudioAEC","params":{"enable":1}})", ""},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":"5"}})",
       "setSEIPayloadType[lack parameter or illegal type]: payloadType"},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":7}})", "setSEIPayloadType[invalid param]: payloadType[7]"},
      {R"({"api":"sendJsonCMD","params":{}})", "callExperimentalAPI[lack parameter or illegal type]: sendJsonCMD"},
      {R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"bob"}})",
       "muteRemoteAudioInSpeaker[lack parameter or illegal type]: mute"},
      {R"({"api":"setRoomType","params":{}})", "setRoomType[lack parameter or illegal type]: type."},
  };
  // Counts error lines of this sub cloud only; its warnings and lines from other objects do not
  // add to the number.
  auto errors = [&] {
    size_t count = 0;
    for (const auto& line : capture.Matching("self:" + Self())) count += line.level == kZoLogError ? 1 : 0;
    return count;
  };
  for (const Case& c : cases) {
    // The capture keeps lines from earlier cases, so each case is judged by the difference: 3
    // before and 4 after means one new error. This also catches a command that reports its error
    // twice.
    const size_t before = errors();
    sub_->callExperimentalAPI(c.json);
    SettleAll();
    if (*c.error != '\0') {
      EXPECT_TRUE(capture.Has(kZoLogError, std::string(c.error) + " self:" + Self())) << c.json;
    }
    EXPECT_EQ(errors() - before, *c.error != '\0' ? 1u : 0u) << c.json;
  }
  EXPECT_TRUE(rig_.main_calls->StartingWith("capture").empty()) << "the main cloud's camera is not the sub's";

  sub_->callExperimentalAPI(R"({"api":"setSEIPayloadType","params":{"payloadType":5}})");
  sub_->callExperimentalAPI(R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"pmk-3f9a","sign":"s1gn-77"}})");
  sub_->callExperimentalAPI(R"({"api":"sendJsonCMD","sign":"s1gn-78","params":{"jsonParam":{"k":1}}})");
  // This text lacks its closing brace and cannot be parsed. The error line must still leave the
  // key out, so hiding it cannot depend on having read the JSON.
  sub_->callExperimentalAPI(R"({"api":"nope","privateMapKey":"pmk-3f9b")");
  SettleAll();
  EXPECT_EQ(rig_.sub_calls->Count("net.SetSEIPayloadType:5"), 1u);
  EXPECT_EQ(rig_.sub_calls->Count("net.UpdatePrivateMapKey:pmk-3f9a"), 1u);
  EXPECT_EQ(rig_.sub_calls->StartingWith("net.SendCustomJsonCMD").size(), 1u);
  EXPECT_TRUE(rig_.main_calls->StartingWith("net.").empty());
  EXPECT_TRUE(capture.Contains("callExperimentalAPI[json invalid]: "));
  for (const char* secret : {"pmk-3f9a", "pmk-3f9b", "s1gn-77", "s1gn-78"}) {
    EXPECT_FALSE(capture.Contains(secret)) << secret;
  }
}

TEST_F(QumoSubCloudRoomTest, QosDecisionsOfItsRoomReachTheMainCameraOnlyForWhatItPublishes) {
  rig_.main->enterRoom(Room(123), QumoAppSceneVideoCall);
  EnterAndConfirm(456);
  VideoQosPara big;
  big.fps = 12;
  big.bitrate = 600;
  big.total_bitrate = 700;
  big.stream_type = QumoEngine::kStreamBig;
  big.width = 640;
  big.height = 360;
  big.video_gop = 3;
  big.rps_nearest_mode = 1;
  AudioQosPara audio;
  audio.frame_len = 40;
  audio.enc_bitrate = 32;
  audio.fec = 10;
  // Sends the same three decisions through the chosen facade: 0 for the main cloud's room, 1 for
  // the sub's.
  auto decide = [&](size_t facade) {
    return rig_.networks[facade]->Raise([&](QumoNetworkListener& l) {
      l.onVideoQosChange(big);
      l.onAudioQosChange(audio);
      l.onIdrFpsChanged(2);
    });
  };
  // Video values come out as fps, gop, bitrate, total bitrate, size and stream type, hence
  // "12,3,600,700,640x360,2"; audio as frame length, bitrate and fec, hence "40,32,10".
  const std::vector<std::string> applied = {"capture2.setVideoQos:12,3,600,700,640x360,2",
                                            "capture2.enableNearestRPS:1", "capture2.setAudioQos:40,32,10",
                                            "capture2.setVideoQosWithIDRFps:2"};
  // Unmuting also records camera calls such as startPush, so only quality calls are kept for the
  // comparison.
  auto qosCalls = [&] {
    std::vector<std::string> calls;
    for (const auto& call : rig_.main_calls->StartingWith("capture2.")) {
      if (call.find("Qos") != std::string::npos || call.find("NearestRPS") != std::string::npos) calls.push_back(call);
    }
    return calls;
  };

  // The sub cloud publishes nothing yet: its room's decisions are dropped.
  rig_.main_calls->Clear();
  ASSERT_TRUE(decide(1));
  SettleAll();
  EXPECT_TRUE(qosCalls().empty());

  // Both streams are claimed because the decisions cover both; with video alone the audio decision
  // would not be the sub's to apply.
  sub_->muteLocalVideo(false);
  sub_->muteLocalAudio(false);
  SettleAll();
  rig_.main_calls->Clear();
  ASSERT_TRUE(decide(0));
  SettleAll();
  EXPECT_TRUE(qosCalls().empty()) << "the main cloud's own room no longer has these streams";
  ASSERT_TRUE(decide(1));
  SettleAll();
  EXPECT_EQ(qosCalls(), applied);

  // Once the main cloud is gone the decisions have nowhere to go.
  auto engine = sub_->engine();
  // The sub's engine, fetched beforehand, still gives access to the queue. Its facade goes on
  // accepting decisions, and the final Sync makes sure that they have been handled without the
  // main engine before the test ends.
  rig_.main.reset();
  ASSERT_TRUE(decide(1));
  engine->queue()->Sync([] {});
}

}  // namespace qumo_sub_cloud_test
}  // namespace zomirel::api
