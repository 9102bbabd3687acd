/*
 * Drives an engine over a recording network and recording services, raises the core's reports by
 * hand, and checks the delegate callbacks, network calls, enter records and log lines that follow.
 * In the fixture, network and services write to one call log, so their order can be compared,
 * while the delegate keeps a log of its own. Work hops from the calling thread to the engine queue
 * and on to the delegate queue, so a step has to be settled before its effects are read. Engine
 * state is mostly read inside syncRun for the same reason. The adapter tests at the end do without
 * the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "platform/JsonText.h"
#include "platform/SystemInfo.h"
#include "platform/ThreadName.h"
#include "platform/UserDefaults.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_room_test {

using testkit::CallLog;
using testkit::RecordingNetwork;
using testkit::RecordingServicesWithNetwork;
using testkit::Settle;
using test::LogCapture;

// Records the room callbacks in the order the delegate queue delivers them.
class RoomDelegate : public QumoImplementing<RoomDelegate, QumoCloudDelegate>, public CallLog {
 public:
  // The number is an error code on failure and elapsed milliseconds on success, so tests of a
  // successful entry compare the prefix and not the whole string.
  void onEnterRoom(int64_t result) override { Add("onEnterRoom:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { Add("onExitRoom:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& message, const void*) override {
    Add("onError:" + std::to_string(code) + ":" + message);
  }
  // Recorded although no test expects one: an unexpected warning then breaks the exact list
  // comparisons.
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
  void onSwitchRoom(int32_t code, const std::string& message) override {
    Add("onSwitchRoom:" + std::to_string(code) + ":" + message);
  }
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onConnectionRecovery() override { Add("onConnectionRecovery"); }
};

// The entry is made by user "alice" with the signature "sig"; tests below compare against both.
std::shared_ptr<QumoParams> Params(uint32_t roomId = 123) { return testkit::AliceParams(roomId); }

// A parse failure marks the test as failed and shows the text, but the value is still returned and
// the test goes on.
platform::JsonText ParseJson(const std::string& text) {
  platform::JsonText value;
  EXPECT_TRUE(platform::JsonText::Parse(text, &value)) << text;
  return value;
}

// Parsing and writing again removes differences in spacing, so two JSON texts can be compared as
// strings.
std::string CompactJson(const std::string& text) {
  std::string out;
  ParseJson(text).Write(&out);
  return out;
}

// Starts each test with its own engine, network and logs. The network gets its listener at the
// first initialisation, which an entry triggers, so reports cannot be raised before that.
class QumoEngineRoomTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // Work still waiting on the main queue is run before this test's engine exists.
    platform::DispatchQueue::DrainMainQueue();
    network_ = std::make_shared<RecordingNetwork>(calls_);
    engine_ = QumoEngine::Create(RecordingServicesWithNetwork(calls_, network_));
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate_);
    Settle(*engine_);
    // Calls made while the engine was created and given its delegate are dropped, so counts and
    // lists hold the test's own calls.
    calls_->Clear();
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, and engine_ is null if
    // creation failed.
    if (!engine_) return;
    engine_->exitRoom();
    Settle(*engine_);
  }

  // An entry takes two turns of the engine queue (the entry, then the
  // result it reports) before the delegate queue.
  void Enter(std::shared_ptr<const QumoParams> params, int64_t scene = QumoAppSceneVideoCall) {
    engine_->enterRoom(std::move(params), scene);
    Settle(*engine_);
    Settle(*engine_);
  }
  // Enters and has the core confirm the entry.
  void EnterAndConfirm(std::shared_ptr<const QumoParams> params) {
    // The assertions below end this helper and not the calling test, which carries on after a
    // failed confirmation.
    Enter(std::move(params));
    ASSERT_TRUE(network_->Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
    Settle(*engine_);
    ASSERT_EQ(engine_->roomState(), QumoEngine::kInRoom);
  }
  // Returns whether the network had a listener to give the report to. Settling here lets the
  // caller check the delegate's log straight away.
  bool Raise(const std::function<void(QumoNetworkListener&)>& report) {
    const bool raised = network_->Raise(report);
    Settle(*engine_);
    return raised;
  }
  // Compares whole strings, arguments included: "net.RemoveUpStream" would not count
  // "net.RemoveUpStream:1". The count starts at the last Clear.
  size_t Count(const std::string& call) {
    const auto calls = calls_->Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<RecordingNetwork> network_;
  std::shared_ptr<RoomDelegate> delegate_ = std::make_shared<RoomDelegate>();
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(QumoEngineRoomTest, EachFailedCheckIsAFailedEntryThenAnErrorInOrderAndNothingIsQueued) {
  // Three faults in one set of parameters show that the checks do not stop at the first. They
  // report in the order sdkAppId, userSig, userId, which is not the order of their codes.
  auto bad = Params();
  bad->sdkAppId = 0;
  bad->userSig.clear();
  bad->userId.clear();
  Enter(bad);
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{
                                    "onEnterRoom:-3317", "onError:-3317:enter room sdkAppId invalid.",
                                    "onEnterRoom:-3320", "onError:-3320:enter room userSig invalid.",
                                    "onEnterRoom:-3319", "onError:-3319:enter room userId invalid.",
                                }));
  // Neither call is made, so parameters are checked before the network is initialised.
  EXPECT_EQ(Count("net.Init") + Count("net.EnterRoom"), 0u);
  EXPECT_EQ(engine_->roomState(), QumoEngine::kNotInRoom);

  struct Case {
    const char* name;
    std::shared_ptr<QumoParams> params;
    int32_t code;
    const char* message;
  };
  auto noName = Params(0);
  // Room id 0xFFFFFFFF takes its name from strGroupId in the business information. This case and
  // the next two make that name missing, unreadable and empty, and all end in the same error as
  // room 0 without a name.
  auto noGroup = Params(0xFFFFFFFF);
  noGroup->bussInfo = R"({"Role":"x"})";
  auto notJson = Params(0xFFFFFFFF);
  notJson->bussInfo = "strGroupId=g1";
  auto emptyGroup = Params(0xFFFFFFFF);
  emptyGroup->bussInfo = R"({"strGroupId":""})";
  for (const Case& c : {Case{"nil", nullptr, -3316, "enter room param nil."},
                        Case{"room 0 without a name", noName, -3318, "room id invalid."},
                        Case{"group room without strGroupId", noGroup, -3318, "room id invalid."},
                        Case{"group room, text not JSON", notJson, -3318, "room id invalid."},
                        Case{"group room, empty strGroupId", emptyGroup, -3318, "room id invalid."}}) {
    delegate_->Clear();
    Enter(c.params);
    EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onEnterRoom:" + std::to_string(c.code),
                                                            "onError:" + std::to_string(c.code) + ":" + c.message}))
        << c.name;
  }
  // The call log was not cleared between the cases, so this covers the first entry and the five
  // cases after it.
  EXPECT_EQ(Count("net.EnterRoom"), 0u);
}

TEST_F(QumoEngineRoomTest, RoomIdsAndBusinessInformationReachTheEnterRecord) {
  struct Case {
    uint32_t roomId;
    std::optional<std::string> strRoomId;
    std::string bizInfo;
    std::string wantStrRoomId;
    // Compared as parsed JSON when it is JSON.
    std::string wantBizInfo;
  };
  // An ordinary room id leaves the business information untouched, strGroupId included. Room 0
  // uses strRoomId as its name, and 0xFFFFFFFF uses strGroupId; both drop strGroupId and Role from
  // what is passed on. When nothing remains, as in the last row, the record holds an empty string
  // and not "{}".
  const Case cases[] = {
      {123, std::nullopt, "", "", ""},
      {123, std::string(""), R"({"strGroupId":"g1","k":1})", "", R"({"strGroupId":"g1","k":1})"},
      {0, std::string("abc"), "", "abc", ""},
      {0, std::string("abc"), R"({"strGroupId":"g9","Role":"x","Str_uc_params":{"a":1}})", "abc",
       R"({"Str_uc_params":{"a":1}})"},
      {0, std::string("abc"), "not json", "abc", "not json"},
      {0xFFFFFFFF, std::nullopt, R"({"strGroupId":"g1","Role":"x","k":1})", "g1", R"({"k":1})"},
      {0xFFFFFFFF, std::nullopt, R"({"strGroupId":"g1"})", "g1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.roomId) + " " + c.bizInfo);
    auto params = Params(c.roomId);
    params->strRoomId = c.strRoomId;
    params->bussInfo = c.bizInfo;
    LogCapture capture;
    Enter(params);
    const auto entries = network_->Entries();
    ASSERT_FALSE(entries.empty());
    // Entries of earlier cases stay in the list, so the last one belongs to this case.
    const QumoParamsInternal& record = entries.back();
    EXPECT_EQ(record.room_id, c.roomId);
    EXPECT_EQ(record.str_room_id, c.wantStrRoomId);
    EXPECT_EQ(engine_->strRoomId(), c.wantStrRoomId);
    // Empty or non-JSON text must arrive exactly as given; only objects are compared without
    // regard to spacing.
    if (c.wantBizInfo.empty() || c.wantBizInfo[0] != '{') {
      EXPECT_EQ(record.business_info, c.wantBizInfo);
    } else {
      EXPECT_EQ(CompactJson(record.business_info), CompactJson(c.wantBizInfo));
    }
    // Unreadable text is logged as an error, yet the entry goes ahead and the text is passed on
    // unchanged.
    if (c.bizInfo == "not json") {
      EXPECT_TRUE(capture.Has(kZoLogError, "json parse error:1 bizInfo:\"not json\""));
    }
    // Leaves the room so that the next case does not start in the middle of this entry.
    engine_->exitRoom();
    Settle(*engine_);
  }
  // Taken out, what remains is handed on pretty-printed.
  auto params = Params(0xFFFFFFFF);
  params->bussInfo = R"({"strGroupId":"g1","Role":"x","k":1,"j":2})";
  Enter(params);
  std::string pretty;
  // The expected text lists j before k although the input had k first, so this checks the key
  // order as well as the layout.
  ParseJson(R"({"j":2,"k":1})").Write(&pretty, true);
  EXPECT_EQ(network_->Entries().back().business_info, pretty);
}

TEST_F(QumoEngineRoomTest, TheEnterRecordCarriesTheFixedValuesAndTheSceneSplitsForVideo) {
  // scene is what the caller passes, network is what the enter record must hold, and video is what
  // the engine's own configuration must hold.
  struct Case {
    int64_t scene;
    uint32_t network;
    int64_t video;
  };
  uint32_t major = 0;
  uint32_t minor = 0;
  ASSERT_TRUE(platform::OsVersion(&major, &minor));
  // Scenes 0 to 3 reach the network unchanged, while the configuration keeps 1 for scenes 1 and 3
  // and 0 for the others. 7 and -1 lie outside the range, fall back to 0 in both places and must
  // log the error.
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 2, 0}, Case{3, 3, 1}, Case{7, 0, 0}, Case{-1, 0, 0}}) {
    SCOPED_TRACE(c.scene);
    LogCapture capture;
    auto params = Params();
    params->role = QumoRoleAudience;
    params->privateMapKey = "pmk";
    params->streamId = "s1";
    params->userDefineRecordId = "r1";
    Enter(params, c.scene);
    const QumoParamsInternal record = network_->Entries().back();
    EXPECT_EQ(record.app_scene, c.network);
    EXPECT_EQ(engine_->config().appScene, c.video);
    EXPECT_EQ(capture.Contains("error! default to VideoCall!"), c.scene > 3 || c.scene < 0);
    // The audience role is sent as 21, while currentRole below still returns the value the caller
    // set.
    EXPECT_EQ(record.role, 21u);
    EXPECT_EQ(record.value255, 255u);
    EXPECT_EQ(record.entry_reason, 1u);
    EXPECT_EQ(record.receive_mode, 1u);
    EXPECT_EQ(record.room_type, 0u);
    EXPECT_EQ(record.performance_mode, 0u);
    EXPECT_EQ(record.share, 0);
    EXPECT_EQ(record.reenter, 0);
    EXPECT_EQ(record.entry_flags, 0);
    EXPECT_EQ(record.rps_supported, 0u);
    EXPECT_EQ(record.user_sig, "sig");
    EXPECT_EQ(record.private_map_key, "pmk");
    EXPECT_EQ(record.stream_id, "s1");
    EXPECT_EQ(record.record_id, "r1");
    // Major and minor are joined by a dot, so 14 and 2 would give "14.2".
    EXPECT_EQ(record.system_version, std::to_string(major) + "." + std::to_string(minor));
    EXPECT_FALSE(record.device_name.empty());
    EXPECT_EQ(engine_->currentRole(), QumoRoleAudience);
    engine_->exitRoom();
    Settle(*engine_);
  }
}

TEST_F(QumoEngineRoomTest, TheSameRoomTwiceSucceedsAndAnotherRoomLeavesTheFirstQuietly) {
  // The first entry has to be confirmed: the engine must be in room 123 for the second entry to
  // count as the same room.
  EnterAndConfirm(Params(123));
  delegate_->Clear();
  calls_->Clear();
  LogCapture capture;
  // Listening starts after the first entry, so the single event expected below belongs to the
  // repeated one.
  auto events = testkit::LocalEvents::Listen();
  Enter(Params(123));
  // The repeated entry is answered by the engine itself and nothing goes to the network.
  EXPECT_EQ(Count("net.EnterRoom"), 0u);
  // Recorded as a successful entry.
  EXPECT_EQ(events->Of(5003), (std::vector<std::string>{"5003:1:-:0"}));
  ASSERT_EQ(delegate_->Calls().size(), 1u);
  EXPECT_EQ(delegate_->Calls()[0].rfind("onEnterRoom:", 0), 0u);
  // "onEnterRoom:" is 12 characters long, so what follows is the elapsed time. It varies from run
  // to run, but a negative number would be an error code.
  EXPECT_GE(std::stoll(delegate_->Calls()[0].substr(12)), 0);
  EXPECT_TRUE(capture.Contains("onEnterRoom err:0, msg:enter the same room."));
  EXPECT_EQ(engine_->roomState(), QumoEngine::kInRoom);

  delegate_->Clear();
  calls_->Clear();
  Enter(Params(124));
  // One copy is taken because the iterators compared below must come from the same vector.
  const auto calls = calls_->Calls();
  // The old room is left without stopping capture, then the new one is
  // entered.
  EXPECT_EQ(Count("capture2.stop"), 0u);
  const auto exit = std::find(calls.begin(), calls.end(), "net.ExitRoom");
  const auto enter = std::find(calls.begin(), calls.end(), "net.EnterRoom");
  ASSERT_NE(exit, calls.end());
  ASSERT_NE(enter, calls.end());
  EXPECT_LT(exit, enter);
  EXPECT_EQ(network_->Entries().back().room_id, 124u);
  // The old room's exit confirmation is swallowed.
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onExitRoom(0, ""); }));
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  // A single callback after both reports shows that the delegate heard of the new entry and not of
  // the old room's exit.
  ASSERT_EQ(delegate_->Calls().size(), 1u);
  EXPECT_EQ(delegate_->Calls()[0].rfind("onEnterRoom:", 0), 0u);
}

TEST_F(QumoEngineRoomTest, TheFacadeIsInitialisedAgainUnlessEverythingMatchesAndIsPresent) {
  struct Case {
    const char* name;
    std::string bizInfo;
    std::string privateMapKey;
    std::string secondSig;
    bool again;
  };
  // Equal values are not enough: business information or a private map key that is empty in both
  // entries still causes a new Init. The room ids 200 and 201 differ in each case, so a changed
  // room alone does not.
  for (const Case& c : {Case{"all equal and present", R"({"k":1})", "pmk", "sig", false},
                        Case{"no business information", "", "pmk", "sig", true},
                        Case{"no private map key", R"({"k":1})", "", "sig", true},
                        Case{"another signature", R"({"k":1})", "pmk", "sig2", true}}) {
    SCOPED_TRACE(c.name);
    auto first = Params(200);
    first->bussInfo = c.bizInfo;
    first->privateMapKey = c.privateMapKey;
    EnterAndConfirm(first);
    // The server's exit keeps the room's parameters for the comparison.
    ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onExitRoom(0, ""); }));
    // Cleared after the first entry, so its own Init is not counted.
    calls_->Clear();
    auto second = Params(201);
    second->bussInfo = c.bizInfo;
    second->privateMapKey = c.privateMapKey;
    second->userSig = c.secondSig;
    Enter(second);
    EXPECT_EQ(Count("net.Init"), c.again ? 1u : 0u);
    engine_->exitRoom();
    Settle(*engine_);
  }
}

TEST_F(QumoEngineRoomTest, LeavingTellsTheDelegateExactlyOnceWithTheReason) {
  EnterAndConfirm(Params());
  delegate_->Clear();
  calls_->Clear();
  engine_->exitRoom();
  Settle(*engine_);
  // The exact order matters: local effects and capture stop first, then the upstreams are removed,
  // and the request to leave goes out last.
  EXPECT_EQ(calls_->Calls(), (std::vector<std::string>{"effects.stopAllEffects", "capture2.setEnableMute:NO",
                                                       "capture2.stop", "net.RemoveUpStream:1",
                                                       "net.RemoveUpStream:2", "net.RemoveUpStream:3",
                                                       "net.RemoveUpStream:7", "net.ExitRoom"}));
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onExitRoom(0, "bye"); }));
  // Read after the core's confirmation, so a second notice from either step would show up here.
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onExitRoom:0"}));
  // No bit may remain, or the next exit would start with stale flags.
  EXPECT_EQ(engine_->exitedRoomFlags(), 0u);

  // A kick-out becomes the reason; the server is not asked.
  EnterAndConfirm(Params());
  delegate_->Clear();
  calls_->Clear();
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onKickOut(-100013, "kicked"); }));
  // The code passes through the upper half of the exit flags and has to come out with its sign
  // intact.
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onExitRoom:-100013"}));
  EXPECT_EQ(Count("net.ExitRoom"), 0u);

  // The server's own exit while in the room: its code, once; held back
  // while local audio stops.
  EnterAndConfirm(Params());
  delegate_->Clear();
  // Here the engine did not ask to leave, so the report itself triggers the notice and its code
  // becomes the reason.
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onExitRoom(5, ""); }));
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onExitRoom:5"}));
  EnterAndConfirm(Params());
  delegate_->Clear();
  // Sets the held-back bit by hand, on the engine queue, to stand for local audio that is still
  // stopping.
  engine_->syncRun([](QumoEngine& e) { e.setExitedRoomFlags(QumoEngine::kExitedRoomHeldBack); });
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onExitRoom(0, ""); }));
  EXPECT_TRUE(delegate_->Calls().empty());
  // Both bits remain: the exit is noted but not yet told.
  EXPECT_EQ(engine_->exitedRoomFlags(), QumoEngine::kExitedRoomHeldBack | QumoEngine::kExitedRoomLeft);
}

TEST_F(QumoEngineRoomTest, OutsideARoomExitOnlyResetsUnlessCaptureWasKept) {
  // No entry was made, so there is no room to leave: no request goes out and the delegate hears
  // nothing.
  engine_->exitRoom();
  Settle(*engine_);
  EXPECT_EQ(Count("net.ExitRoom"), 0u);
  EXPECT_TRUE(delegate_->Calls().empty());

  // A failed entry that kept capture: the whole exit runs.
  engine_->syncRun([](QumoEngine& e) { e.setEnterRoomOptionKeepAVCapture(true); });
  Enter(Params());
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onEnterRoom(-3301, "timeout"); }));
  EXPECT_EQ(engine_->roomState(), QumoEngine::kNotInRoom);
  // With capture kept, the failed entry skips its internal exit, so capture is still running at
  // this point.
  EXPECT_EQ(Count("capture2.stop"), 0u);
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onEnterRoom:-3301", "onError:-3301:timeout"}));
  delegate_->Clear();
  engine_->exitRoom();
  Settle(*engine_);
  // The state is already kNotInRoom, yet the exit runs in full; otherwise the capture kept by the
  // failed entry would never be stopped.
  EXPECT_EQ(Count("capture2.stop"), 1u);
  EXPECT_EQ(Count("net.ExitRoom"), 1u);
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onExitRoom:0"}));
}

TEST_F(QumoEngineRoomTest, TheStoredTokenGoesToEachInitAndReportedTokensAreKeptInMemoryOnly) {
  Enter(Params(1));
  ASSERT_EQ(network_->Inits().size(), 1u);
  // Nothing has been stored yet, and that arrives as an empty buffer.
  EXPECT_EQ(network_->Inits()[0].lastToken.size(), 0u);
  // The core stores the record before it reports it; a second writer here
  // could put an older record back over a newer one.
  const uint8_t stored[] = {0x01, 0x02};
  ASSERT_TRUE(platform::UserDefaults::Standard().SetBytes(QumoEngine::kTokenDefaultsKey,
                                                          std::vector<uint8_t>(stored, stored + 2)));
  // Different from the stored pair, so the checks can tell the copy in memory from the record in
  // the store.
  const uint8_t bytes[] = {0x00, 0x7D, 0xFF, 0x10};
  // Code -1 does not stop the engine from taking over the tiny id and the token.
  ASSERT_TRUE(Raise([&](QumoNetworkListener& l) { l.onRequestToken(-1, "failed", 77, ZoCopyOnWriteBuffer(bytes, 4)); }));
  engine_->syncRun([&](QumoEngine& e) {
    EXPECT_EQ(e.roomInfo().tinyId, 77u);
    EXPECT_EQ(std::vector<uint8_t>(e.token0x0().cdata(), e.token0x0().cdata() + e.token0x0().size()),
              std::vector<uint8_t>(bytes, bytes + 4));
  });
  // An empty token with code 0 also replaces the copy in memory, leaving memory and store clearly
  // different for the second Init.
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onRequestToken(0, "", 78, ZoCopyOnWriteBuffer()); }));
  engine_->syncRun([](QumoEngine& e) {
    EXPECT_EQ(e.roomInfo().tinyId, 78u);
    EXPECT_EQ(e.token0x0().size(), 0u);
  });
  // The two reports above must not have written to the store.
  EXPECT_EQ(platform::UserDefaults::Standard().GetBytes(QumoEngine::kTokenDefaultsKey),
            std::vector<uint8_t>(stored, stored + 2));

  Enter(Params(2));  // no business information: initialised again
  ASSERT_EQ(network_->Inits().size(), 2u);
  const ZoCopyOnWriteBuffer handed = network_->Inits()[1].lastToken;
  // The copy in memory is empty by now, so these bytes can only have come from the store.
  EXPECT_EQ(std::vector<uint8_t>(handed.cdata(), handed.cdata() + handed.size()),
            std::vector<uint8_t>(stored, stored + 2));
}

TEST_F(QumoEngineRoomTest, ConnectionReportsReachTheDelegateAndTheLostFlag) {
  EXPECT_FALSE(Raise([](QumoNetworkListener& l) { l.onConnectionLost(); }));  // no listener yet
  EnterAndConfirm(Params());
  delegate_->Clear();
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onConnectionLost(); }));
  // The flag is changed on the engine queue, so it is read there too.
  engine_->syncRun([](QumoEngine& e) { EXPECT_TRUE(e.connectLost()); });
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onConnectionRecovery(); }));
  engine_->syncRun([](QumoEngine& e) { EXPECT_FALSE(e.connectLost()); });
  // A failed switch reaches the delegate with its code and text unchanged, and in order after the
  // connection reports.
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onSwitchRoom(-1, "Room id is invalid!"); }));
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onConnectionLost", "onConnectionRecovery",
                                                          "onSwitchRoom:-1:Room id is invalid!"}));
}

// Dashboard lines as they arrive, without their clock prefix.
class DashboardLines : public ZoIDashboardLog {
 public:
  void appendLocalLog(const std::string& line) override { Add(line); }
  void appendRemoteLog(const std::optional<std::string>&, const std::string& line) override { Add(line); }
  // Returns a copy made under the lock, so the test can compare it while further lines may still
  // arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps what follows the first "] ", so "[12:00] connect ACC" becomes "connect ACC". The line
    // must contain that separator.
    lines_.push_back(line.substr(line.find("] ") + 2));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(QumoEngineRoomTest, TheRoomsProgressReachesTheDashboard) {
  auto dashboard = std::make_shared<DashboardLines>();
  engine_->syncRun([dashboard](QumoEngine& e) { e.setDashboard(dashboard); });
  Enter(Params());
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onRequestAccIP(0, "", true); }));
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onRequestAccIP(0, "", false); }));
  // isAcc is true here, but with a code other than 0 the failure text wins over "connect ACC".
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onRequestAccIP(-3307, "no server", true); }));
  ASSERT_TRUE(Raise([](QumoNetworkListener& l) { l.onEnterRoom(-3301, "timeout"); }));
  Settle(*engine_);
  EXPECT_EQ(dashboard->Lines(), (std::vector<std::string>{"start enter room", "start enter room", "connect ACC",
                                                          "connect PROXY", "request Acc IP failed: no server",
                                                          "Failed to enter room err:-3301 timeout"}));
  EnterAndConfirm(Params());
  Settle(*engine_);
  // The cost differs from run to run, so only the start of the line is compared.
  EXPECT_EQ(dashboard->Lines().back().rfind("Successfully entered the room, cost:", 0), 0u);
  // The local panel is labelled with the user who entered.
  std::string local_user;
  engine_->syncRun([&local_user](QumoEngine& e) { local_user = e.dashBoard()->userId(); });
  EXPECT_EQ(local_user, "alice");
}

TEST(QumoEngineAdapterTest, UserRecordsConvertAndEmptyListsStayLists) {
  AVUserInfo user;
  // The largest 64-bit value: a conversion through a signed type would turn the text form into
  // "-1".
  user.tinyId = 18446744073709551615ull;
  user.userId = "bob";
  user.videoState = 0x09;
  user.exitReason = 3;
  const auto converted = QumoEngineAdapter::ConvertUsers({user});
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted[0]->userId, "bob");
  EXPECT_EQ(converted[0]->tinyId, 18446744073709551615ull);
  EXPECT_EQ(converted[0]->strTinyId, "18446744073709551615");
  EXPECT_EQ(converted[0]->videoState, 0x09u);
  EXPECT_EQ(converted[0]->exitReason, 3u);
  // No users in gives an empty list out.
  EXPECT_TRUE(QumoEngineAdapter::ConvertUsers({}).empty());
}

// Builds its engine by hand because it has to end that engine while the adapter is still held.
TEST(QumoEngineAdapterTest, ReportsReachTheEngineOnTheCoreThreadAndNothingOnceItIsGone) {
  auto calls = std::make_shared<CallLog>();
  auto network = std::make_shared<RecordingNetwork>(calls);
  auto engine = QumoEngine::Create(RecordingServicesWithNetwork(calls, network));
  test::ScopedTestHome home;
  auto adapter = engine->networkListener();
  std::string thread;
  {
    LogCapture capture;
    // Initialises directly instead of entering a room. This registers the listener, and the engine
    // stays outside a room, which the user list check below relies on.
    engine->syncRun([](QumoEngine& e) { e.initNetwork(1, "u", "s"); });
    ASSERT_TRUE(network->Raise([&](QumoNetworkListener& l) {
      // Taken inside the report, so it names the thread on which the network calls its listener.
      thread = platform::CurrentThreadName();
      l.onNotify(5, 2, 1, "x");
      l.onAVUserListChange({}, {}, {});
      l.onCancelDownStream(0, "", 5, 2);
    }));
    Settle(*engine);
    EXPECT_EQ(thread, "QumoWorkThread");
    // "msgx" is the label "msg" followed directly by the text "x" passed to onNotify.
    EXPECT_TRUE(capture.Contains("qumocloud onerror:err:1 msgx")) << "the stream error reached the engine";
    EXPECT_TRUE(capture.Contains("onAVUserListChange ignore for not entered room!!!"));
    EXPECT_FALSE(capture.Contains("onCancelDownStream"));
  }
  engine->destroyClean();
  // Waits until the engine has really ended; the calls below would otherwise still find it.
  ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine));
  LogCapture capture;
  adapter->onEnterRoom(0, "");
  adapter->onKickOut(-1, "");
  // The engine logs this name directly on the calling thread, before any queueing, so its absence
  // shows that the report did not get through.
  EXPECT_FALSE(capture.Contains("onEnterRoom"));
}

}  // namespace qumo_engine_room_test
}  // namespace zomirel::api
