// Other rooms, roles, custom JSON commands and custom messages, against the
// loopback service on a fake clock; the messages run between two clients
// through the service's relay.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "service/LoopbackCustomMessageRelay.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace qumo_network_impl_room_commands_test {

using test::LoopbackAccessServer;
using test::LoopbackRoomRig;
using test::RunOnLooper;
using test::SyncLooper;

// Command ids used to pick out, fail or drop requests at the loopback access server. The last one
// is matched against the sub command of requests to the info server instead.
constexpr uint32_t kCmdEnterRoom = 0x2001;
constexpr uint32_t kCmdQuitRoom = 0x200D;
constexpr uint32_t kCmdConnectOtherRoom = 0x2017;
constexpr uint32_t kCmdDisconnectOtherRoom = 0x2019;
constexpr uint32_t kCmdCustomJson = 0x201B;
constexpr uint32_t kCmdChangeRole = 0x201D;
constexpr uint32_t kAccIpRequest = 0x3001;

// Adds to the pushed-room fixture the reads these tests share: the client's current role, the
// roles sent to the info server, and the newest listener line of a given callback.
class RoomCommandsTest : public test::PushedRoomTest {
 protected:
  uint32_t Role() {
    return Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_params().role; });
  }
  bool Enter(uint32_t role) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.role = role;
    return rig_->EnterRoomAndWait(params);
  }
  // The latest line of `name`, after waiting for the `count`-th one.
  std::string Latest(const std::string& name, size_t count) {
    // The opening bracket ends the name, so a callback whose name merely begins the same way is
    // not counted. After a failed wait "none" matches no expected line, and the comparison fails
    // with a readable value.
    if (!listener().WaitFor(name + "(", count)) return "none";
    return listener().LinesStartingWith(name + "(").back();
  }
  std::vector<uint32_t> ListRoles() {
    std::vector<uint32_t> roles;
    for (const auto& r : rig_->info().Requests()) {
      // Requests whose body was not read are skipped, since their acc_ip holds no role to rely on.
      if (r.head.uint32_sub_cmd == kAccIpRequest && r.body_read) roles.push_back(r.acc_ip.uint32_role);
    }
    return roles;
  }
};

// Runs a table of params through one entered room. Each case yields exactly one onConnectOtherRoom
// line, either the local refusal or the service's reply, while only the cases with an empty
// `reported` also yield a request.
TEST_F(RoomCommandsTest, ConnectOtherRoomReadsItsParameters) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  struct Case {
    std::string param;
    std::string reported;  // empty: a request goes out
    std::string room;
    std::string user;
    std::string sign;
  };
  // The rows trace the parsing rules. "12" as a string is no number, so room stays empty although
  // userId was read, and u1 is reported. A number 0 goes out as "0". With both roomId and
  // strRoomId present the number wins, so "12" is sent and not "s".
  const Case cases[] = {
      {"", "onConnectOtherRoom(,-3328,parameter invalid. )", "", "", ""},
      {"{not json", "onConnectOtherRoom(,-3328,parameter invalid. )", "", "", ""},
      {R"({"strRoomId":"r2"})", "onConnectOtherRoom(,-3328,parameter invalid. )", "", "", ""},
      {R"({"roomId":"12","userId":"u1"})", "onConnectOtherRoom(u1,-3328,parameter invalid. )", "", "", ""},
      {R"({"roomId":0,"userId":"u0"})", "", "0", "u0", ""},
      {R"({"roomId":12,"strRoomId":"s","userId":"u2","sign":"SECRET-SIGN-77"})", "", "12", "u2",
       "SECRET-SIGN-77"},
      {R"({"strRoomId":"s3","userId":"u3"})", "", "s3", "u3", ""},
  };
  // Two counters are needed because the refused cases add a listener line but no request; one
  // shared count would wait for requests that never go out.
  size_t reports = 0;
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(0, net().ConnectOtherRoom(c.param));
    ++reports;
    if (!c.reported.empty()) {
      EXPECT_EQ(Latest("onConnectOtherRoom", reports), c.reported);
      continue;
    }
    ++requests;
    ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdConnectOtherRoom, requests));
    const auto body = rig_->access().RequestsOf(kCmdConnectOtherRoom).back().body;
    EXPECT_EQ(body.msg_connect_other_room.str_roomid, c.room);
    EXPECT_EQ(body.msg_connect_other_room.str_userid, c.user);
    EXPECT_EQ(body.msg_connect_other_room.str_sign, c.sign);
    // The reply names the user the request did.
    EXPECT_EQ(Latest("onConnectOtherRoom", reports).rfind("onConnectOtherRoom(" + c.user + ",0,", 0),
              0u);
  }
  // The other room's signature went to the service and nowhere else.
  EXPECT_FALSE(log_.Contains("SECRET-SIGN-77"));
  // The expected text stops at "sign:" because the log goes on with a marker there, not with the
  // signature.
  EXPECT_TRUE(log_.Contains("QumoNetwork:ConnectOtherRoom roomId:12,userid:u2,sign:"));
}

// Covers the two ways a link request can fail after it was sent: the service answers with an
// error, whose code and text are passed on unchanged, or it does not answer and the client reports
// its own timeout code.
TEST_F(RoomCommandsTest, OtherRoomFailuresAndTimeoutsAreReportedWithTheirCodes) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  rig_->access().FailNext(kCmdConnectOtherRoom, -5, "no such user");
  net().ConnectOtherRoom(R"({"roomId":7,"userId":"far"})");
  EXPECT_EQ(Latest("onConnectOtherRoom", 1), "onConnectOtherRoom(far,-5,no such user)");

  net().DisconnectOtherRoom();
  EXPECT_EQ(Latest("onDisconnectOtherRoom", 1).rfind("onDisconnectOtherRoom(0,", 0), 0u);
  rig_->access().FailNext(kCmdDisconnectOtherRoom, -6, "not linked");
  net().DisconnectOtherRoom();
  EXPECT_EQ(Latest("onDisconnectOtherRoom", 2), "onDisconnectOtherRoom(-6,not linked)");

  // Dropping both commands for good leaves each request without an answer, so only the passing of
  // time can end them.
  rig_->access().DropNext(kCmdConnectOtherRoom, LoopbackAccessServer::kForever);
  rig_->access().DropNext(kCmdDisconnectOtherRoom, LoopbackAccessServer::kForever);
  net().ConnectOtherRoom(R"({"strRoomId":"x","userId":"lost"})");
  net().DisconnectOtherRoom();
  // The count is 2 because the refused request for "far" was the first. Waiting here makes sure
  // the request is out before the fake clock moves; time advanced earlier would not count toward
  // its timeout.
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdConnectOtherRoom, 2));
  rig_->AdvanceMs(6000, 100);
  // The two timeouts have separate codes, -3326 for connecting and -3327 for disconnecting, and
  // the connect report still names the user of the request that got no answer.
  EXPECT_EQ(Latest("onConnectOtherRoom", 2), "onConnectOtherRoom(lost,-3326,Request Timeout)");
  EXPECT_EQ(Latest("onDisconnectOtherRoom", 3), "onDisconnectOtherRoom(-3327,Request Timeout)");
}

// Walks through the checks of ChangeRole in their order. Before entry the client already holds the
// anchor role, so asking for it reports "same role." and only asking for the audience gets as far
// as the room check.
TEST_F(RoomCommandsTest, ChangeRoleRefusals) {
  // Before any room: the same role, then no room to change it in.
  net().ChangeRole(QumoNetworkImpl::kRoleAnchor);
  EXPECT_EQ(Latest("onChangeRole", 1), "onChangeRole(0,same role.)");
  net().ChangeRole(QumoNetworkImpl::kRoleAudience);
  EXPECT_EQ(Latest("onChangeRole", 2), "onChangeRole(-102029,change role failed, roomid invalid.)");
  // The 0 is the unset room number and the text ends after the comma because the string id is
  // empty too, the combination that counts as no room.
  EXPECT_TRUE(log_.Has(kZoLogWarning, "QumoNetwork: change role before enter room, ignore. 0, "));
  // Not a role at all.
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAnchor));
  // The value 5 is tried inside a room, which shows that the refusal comes from the role itself
  // and not from a missing room.
  net().ChangeRole(5);
  EXPECT_EQ(Latest("onChangeRole", 3), "onChangeRole(-3328,parameter invalid. )");
  net().ChangeRole(QumoNetworkImpl::kRoleAnchor);
  EXPECT_EQ(Latest("onChangeRole", 4), "onChangeRole(0,same role.)");
  // None of the four calls may reach the service: neither the in-place command nor the quit that
  // starts a new entry was sent.
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdChangeRole).empty());
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
}

// Follows the path that leaves and enters again, and checks that it stays invisible to the
// application: one onChangeRole, no second onEnterRoom, and the upstream still in place.
TEST_F(RoomCommandsTest, AnchorToAudienceEntersAgainKeepingTheStreams) {
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAnchor));
  net().AddUpStream({1});
  ASSERT_TRUE(Sync());
  // Kept to compare with the stream after the change; an equal pointer shows the same object went
  // on and was not rebuilt.
  const auto audio = core()->UpStream(1);
  ASSERT_TRUE(audio);
  net().ChangeRole(QumoNetworkImpl::kRoleAudience);
  EXPECT_EQ(Latest("onChangeRole", 1).rfind("onChangeRole(0,", 0), 0u);
  // The first enter request belongs to Enter above, the second to the role change.
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdEnterRoom, 2));
  const auto quits = rig_->access().RequestsOf(kCmdQuitRoom);
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].body.msg_quit_room.uint32_reason, QumoNetworkImpl::kQuitReasonRoleChange);
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).back().body.msg_enter_room.uint32_enter_reason,
            QumoNetworkImpl::kReasonRoleChange);
  // The info server is asked again during the new entry, and its latest request has to carry the
  // new role already.
  EXPECT_EQ(ListRoles().back(), QumoNetworkImpl::kRoleAudience);
  EXPECT_EQ(Role(), QumoNetworkImpl::kRoleAudience);
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdChangeRole).empty());
  // A role change is no new entry: the same stream goes on.
  EXPECT_EQ(core()->UpStream(1), audio);
  EXPECT_EQ(listener().Count("onEnterRoom("), 1u);
  EXPECT_FALSE(Read<bool>([](QumoNetworkImpl& c) { return c.role_change_pending(); }));
}

// The new entry is refused by the service. The error arrives through onChangeRole with the
// service's code and text, since the application asked for a role and not for a room, and the
// pending flag must be cleared on this path too.
TEST_F(RoomCommandsTest, AFailedReentryForTheRoleFallsBackToAudience) {
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAnchor));
  rig_->access().FailNext(kCmdEnterRoom, QumoNetworkImpl::kErrRoomNotExist, "gone");
  net().ChangeRole(QumoNetworkImpl::kRoleAudience);
  EXPECT_EQ(Latest("onChangeRole", 1), "onChangeRole(-102005,gone)");
  EXPECT_EQ(Role(), QumoNetworkImpl::kRoleAudience);
  EXPECT_FALSE(Read<bool>([](QumoNetworkImpl& c) { return c.role_change_pending(); }));
}

// Takes the role from 21 to 20 in place, back to 21 through a new entry, and once more toward 20
// with a refusal, which ends at 21. The request counts tell the two paths apart.
TEST_F(RoomCommandsTest, AudienceBecomesAnchorInPlaceOnAccessServersAndAudienceAgainOnRefusal) {
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAudience));
  net().ChangeRole(QumoNetworkImpl::kRoleAnchor);
  EXPECT_EQ(Latest("onChangeRole", 1).rfind("onChangeRole(0,", 0), 0u);
  ASSERT_EQ(rig_->access().RequestsOf(kCmdChangeRole).size(), 1u);
  EXPECT_EQ(rig_->access().RequestsOf(kCmdChangeRole)[0].body.msg_change_role.uint32_role,
            QumoNetworkImpl::kRoleAnchor);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: ChangeRole 21 to 20, current connect acc. "));
  EXPECT_EQ(Role(), QumoNetworkImpl::kRoleAnchor);
  // With no quit and just the one enter request from Enter, the change cannot have gone through a
  // new entry.
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).size(), 1u);

  // Back to the audience goes through a new entry; up again in place, now
  // refused: the user stays in the audience.
  net().ChangeRole(QumoNetworkImpl::kRoleAudience);
  EXPECT_EQ(Latest("onChangeRole", 2).rfind("onChangeRole(0,", 0), 0u);
  // Armed only now so that it hits the second in-place request; the first one had to succeed.
  rig_->access().FailNext(kCmdChangeRole, -9, "denied");
  net().ChangeRole(QumoNetworkImpl::kRoleAnchor);
  EXPECT_EQ(Latest("onChangeRole", 3), "onChangeRole(-9,denied)");
  EXPECT_EQ(Role(), QumoNetworkImpl::kRoleAudience);
}

// A room switch overtakes a role change that is still waiting for its new entry. The role change
// is then reported as done with an empty message, so the application is not left waiting for an
// answer.
TEST_F(RoomCommandsTest, ASwitchDuringARoleChangeReportsTheRoleChangeDone) {
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAnchor));
  // The unanswered enter request keeps the role change pending for as long as the test needs it.
  rig_->access().DropNext(kCmdEnterRoom, LoopbackAccessServer::kForever);
  net().ChangeRole(QumoNetworkImpl::kRoleAudience);
  // ChangeRole returns before its work is known to be done; Sync waits for it, and only then is
  // the pending flag worth reading.
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Read<bool>([](QumoNetworkImpl& c) { return c.role_change_pending(); }));
  QumoSwitchRoomConfig config;
  config.room_id = 9100;
  net().SwitchRoom(config);
  EXPECT_EQ(Latest("onChangeRole", 1), "onChangeRole(0,)");
  EXPECT_FALSE(Read<bool>([](QumoNetworkImpl& c) { return c.role_change_pending(); }));
  EXPECT_TRUE(Read<bool>([](QumoNetworkImpl& c) { return c.switching(); }));
}

// Checks how the context comes back in each outcome: with data it gains resultData, and without
// data, after a refusal or for a command that was not sent, it returns unchanged.
TEST_F(RoomCommandsTest, CustomJsonCommandAddsTheServersResultToTheContext) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string context = R"({"api":"sendJsonCMD","jsonParam":{"cmd":"ping"}})";
  const std::string command = R"({"cmd":"ping"})";

  // Answered with data.
  rig_->access().DropNext(kCmdCustomJson, 1);
  EXPECT_EQ(0, net().SendCustomJsonCMD(command, context));
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdCustomJson, 1));
  const auto request = rig_->access().RequestsOf(kCmdCustomJson)[0];
  EXPECT_EQ(request.body.msg_send_custom_json_cmd.str_json, command);
  ACC_C2S_Rsp answer;
  answer.msg_send_custom_json_cmd.str_res = R"({"pong":1})";
  ASSERT_TRUE(pusher_->Answer(request, answer));
  // The data {"pong":1} is nested as an object after the members the context already had, not as
  // quoted text.
  EXPECT_EQ(Latest("onCallExperimentalAPI", 1),
            R"(onCallExperimentalAPI(0,{"api":"sendJsonCMD","jsonParam":{"cmd":"ping"},"resultData":{"pong":1}}))");

  // Answered without data, refused, and never sent for a bad command.
  net().SendCustomJsonCMD(command, context);
  EXPECT_EQ(Latest("onCallExperimentalAPI", 2), "onCallExperimentalAPI(0," + context + ")");
  rig_->access().FailNext(kCmdCustomJson, -11, "busy");
  net().SendCustomJsonCMD(command, context);
  EXPECT_EQ(Latest("onCallExperimentalAPI", 3), "onCallExperimentalAPI(-11," + context + ")");
  // Empty text, broken JSON and an array all fail the same object check. The lines are counted
  // before each call because each of the three adds one more.
  for (const std::string bad : {"", "{unclosed", "[1,2]"}) {
    SCOPED_TRACE(bad);
    const size_t before = listener().Count("onCallExperimentalAPI(");
    net().SendCustomJsonCMD(bad, context);
    EXPECT_EQ(Latest("onCallExperimentalAPI", before + 1),
              "onCallExperimentalAPI(-3328," + context + ")");
  }
  // The three requests are the answered one, the one without data and the refused one; the bad
  // commands added none.
  EXPECT_EQ(rig_->access().RequestsOf(kCmdCustomJson).size(), 3u);
}

// Calls AddResultData directly, without a room. Plain words are stored as a string and an array as
// an array, while a context that is no object comes back alone and {"b":2} is left out.
TEST_F(RoomCommandsTest, AResultThatIsNoJsonIsKeptAsTextAndABadContextIsLeftAlone) {
  EXPECT_EQ(QumoNetworkImpl::AddResultData(R"({"a":1})", "plain words"),
            R"({"a":1,"resultData":"plain words"})");
  EXPECT_EQ(QumoNetworkImpl::AddResultData("not an object", R"({"b":2})"), "not an object");
  EXPECT_EQ(QumoNetworkImpl::AddResultData(R"({"a":1})", R"([1,2])"), R"({"a":1,"resultData":[1,2]})");
}

// Two clients in one room of the loopback service: Alice is the rig's,
// Bob a second facade; both know each other from the member list.
class CustomMessageTest : public RoomCommandsTest {
 protected:
  // Bob entered through the rig's service, so he is destroyed before the base class takes the rig
  // down.
  void TearDown() override {
    bob_.reset();
    RoomCommandsTest::TearDown();
  }
  // The order matters: the rig enters first, then Bob's Enter fills in both ids, and only then can
  // the member lists be built from them. Without the lists a received message could not be given
  // its sender's user id.
  void EnterBoth() {
    bob_ = std::make_unique<test::SecondRoomClient>();
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    ASSERT_TRUE(bob_->Enter(*rig_, &alice_id_, &bob_id_));
    ASSERT_TRUE(rig_->OnWork([this](QumoNetworkImpl& core) {
      core.UpdateAVUserList({Member(bob_id_, "bob")});
    }));
    // Each client's list is updated on that client's own work looper; the rig's OnWork serves
    // Alice only, so Bob's looper is addressed directly.
    ASSERT_TRUE(RunOnLooper(*bob_->net().impl()->work_looper(), [this] {
      bob_->net().impl()->UpdateAVUserList({Member(alice_id_, "alice")});
    }));
  }
  static AVUserInfo Member(uint64_t tiny_id, const std::string& user_id) {
    AVUserInfo user;
    user.tinyId = tiny_id;
    user.userId = user_id;
    user.videoState = AVUserInfo::kAudio;
    return user;
  }
  // The received messages without their sequence numbers, which start at
  // random: "cmd|data,user,room,reliable,ordered,lost)".
  static std::vector<std::string> Received(const test::NetworkListenerRecorder& recorder) {
    // Cuts out the second field: "onRecvCustomCmdMsg(7,123,first,alice," gives "7" up to the first
    // comma and the rest from the second comma on, so the result is "7|,first,alice,". That is why
    // a comma follows the bar in the expected texts.
    std::vector<std::string> found;
    for (const std::string& line : recorder.LinesStartingWith("onRecvCustomCmdMsg(")) {
      const size_t open = line.find('(');
      const size_t first = line.find(',', open);
      const size_t second = line.find(',', first + 1);
      found.push_back(line.substr(open + 1, first - open - 1) + "|" + line.substr(second));
    }
    return found;
  }

  std::unique_ptr<test::SecondRoomClient> bob_;
  uint64_t alice_id_ = 0;
  uint64_t bob_id_ = 0;
};

// Sends three reliable, ordered messages, loses the middle one on its way to the relay, and checks
// that Bob still receives them in the order sent and that each send reports code 0.
TEST_F(CustomMessageTest, ReliableOrderedMessagesArriveInOrderThoughOneWasLostOnTheWay) {
  ASSERT_NO_FATAL_FAILURE(EnterBoth());
  test::LoopbackCustomMessageRelay& relay = rig_->access().messages();
  net().sendCustomCmdMsg(7, "first", true, true);
  // Waiting for the first result makes sure that message is through before the drop is armed;
  // otherwise the first could be the one lost.
  ASSERT_TRUE(listener().WaitFor("onSendCustomCmdMsgResult(7,", 1));
  // The second is lost on its first way in; the third overtakes it.
  relay.DropNext(1);
  net().sendCustomCmdMsg(7, "second", true, true);
  net().sendCustomCmdMsg(7, "third", true, true);
  // Two results and two relayed messages mean that the first and the third got through while the
  // second is still missing.
  ASSERT_TRUE(listener().WaitFor("onSendCustomCmdMsgResult(7,", 2));
  ASSERT_TRUE(WaitUntil([&] { return relay.relayed().size() == 2; }));
  ASSERT_TRUE(bob_->listener().WaitFor("onRecvCustomCmdMsg(", 1));
  // Bob holds the third until the gap closes: the second comes again after
  // Alice's half-second resend.
  EXPECT_EQ(Received(bob_->listener()).size(), 1u);
  // Moves the fake clock far enough for the resend, which closes the gap and releases the third
  // message with the second.
  rig_->AdvanceMs(500, 100);
  ASSERT_TRUE(bob_->listener().WaitFor("onRecvCustomCmdMsg(", 3));
  const std::string from_alice = ",alice," + std::to_string(kRoomNum) + ",1,1,0)";
  EXPECT_EQ(Received(bob_->listener()),
            (std::vector<std::string>{"7|" + std::string(",first") + from_alice,
                                      "7|,second" + from_alice, "7|,third" + from_alice}));
  ASSERT_TRUE(listener().WaitFor("onSendCustomCmdMsgResult(7,", 3));
  for (const std::string& line : listener().LinesStartingWith("onSendCustomCmdMsgResult(")) {
    EXPECT_NE(line.find(",0,"), std::string::npos) << line;
  }
  ASSERT_EQ(relay.relayed().size(), 3u);
  // Each message was relayed once and to one receiver, Bob; the check further down confirms that
  // Alice gets none of her own back.
  for (const auto& relayed : relay.relayed()) {
    EXPECT_EQ(relayed.sender, alice_id_);
    EXPECT_EQ(relayed.receivers, 1u);
  }
  EXPECT_EQ(Received(listener()).size(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return relay.push_answers() >= 3; }));
}

// Covers the other direction and both ways of finding the sender's name: Bob is looked up in
// Alice's member list, while a message with Alice's own tiny id takes the name from the client
// itself, as her list holds only Bob.
TEST_F(CustomMessageTest, BobsUnreliableMessageReachesAliceWithBobsUserId) {
  ASSERT_NO_FATAL_FAILURE(EnterBoth());
  bob_->net().sendCustomCmdMsg(3, "hello", false, false);
  ASSERT_TRUE(listener().WaitFor("onRecvCustomCmdMsg(", 1));
  EXPECT_EQ(Received(listener()), (std::vector<std::string>{
                                      "3|,hello,bob," + std::to_string(kRoomNum) + ",0,0,0)"}));
  // A message of the user's own (as a service might echo it) names the
  // user.
  ZoSMsgItem own;
  own.cmd_id = 4;
  own.data = "mine";
  own.tiny_id = alice_id_;
  // The handler is called directly on the work looper, so the line is recorded by the time OnWork
  // returns and no wait is needed. The item has no room_id set, yet the line shows kRoomNum
  // because the handler fills it in.
  ASSERT_TRUE(rig_->OnWork([own](QumoNetworkImpl& core) { core.onRecvCustomCmdMsg(own); }));
  EXPECT_EQ(Received(listener()).back(), "4|,mine,alice," + std::to_string(kRoomNum) + ",0,0,0)");
}

}  // namespace
}  // namespace zomirel
