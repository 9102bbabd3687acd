// Leaving, switching and re-entering rooms and the server's kick-out,
// against the loopback service on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "service/SignalMirrorCodec.h"

namespace zomirel {
namespace qumo_network_impl_exit_test {

using test::LoopbackAccessServer;
using test::LoopbackRoomPusher;
using test::LoopbackRoomRig;

// Runs a real core against a loopback service on a fake clock and checks what is left behind when
// a stay in a room ends, changes or restarts. Tests act through net() or push frames from the
// service side, then move the clock by hand, so a delay passes only when a test advances it.
// Results are read from the listener's lines, the requests the service received, the captured log
// and the core's own fields. The core works on its own thread, so a test waits for a reported
// line, a request or Sync() before it reads what that work changed.
constexpr uint32_t kCmdEnterRoom = 0x2001;
constexpr uint32_t kCmdQuitRoom = 0x200D;
constexpr uint32_t kKickOutPush = 0x210A;
constexpr uint32_t kServerPush = 0x210E;
// Unlike the commands above, this one is matched against uint32_sub_cmd in the info server's
// requests, not against the access server's.
constexpr uint32_t kAccIpRequest = 0x3001;

// Collects recorder events so that a test can count them afterwards. The core adds its exit event
// from work-thread code while the test thread reads, hence the lock on both sides.
class EventLog : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(msg);
  }
  // Returns copies, so the caller can go on using the result after the lock is released, even if
  // more events arrive.
  std::vector<EventMsg> Of(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventMsg> found;
    for (const EventMsg& e : events_) {
      if (e.eventId() == id) found.push_back(e);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventMsg> events_;
};

// Stands in for the mixing adapter. The calls do nothing except resetInfo, which is counted to
// show that leaving a room reaches the adapter.
class FakeTranscoding : public LiveTranscodingAdapter {
 public:
  void SetSDKInfo(uint32_t, const std::string&, const std::string&) override {}
  void SetListener(std::weak_ptr<QumoTranscodingListener>) override {}
  void SetStreamId(const std::string&) override {}
  void OnEnterRoom(const std::string&, const std::string&) override {}
  void setLiveMixTranscoding(const QumoTranscodingConfigInternal&) override {}
  void stopLiveMixTranscoding() override {}
  void resetInfo() override { ++resets; }
  // Atomic because the core resets from its work thread and the test reads the count from its own.
  std::atomic<int> resets{0};
};

// Same idea as FakeTranscoding: only Reset leaves a trace, which LeaveRoom calls directly when a
// template manager exists.
class FakeMixTemplate : public MixTemplateMgr {
 public:
  void SetUserInfo(const std::string&, const std::string&,
                   std::weak_ptr<QumoMixTemplateListener>) override {}
  void SetMixTranscodingConfig(const QumoTranscodingConfigInternal&, const AVUserInfo&,
                               const std::vector<AVUserInfo>&) override {}
  void UpdateLocalStreamState(const AVUserInfo&) override {}
  void UpdateRemoteStreamState(const std::vector<AVUserInfo>&) override {}
  void Reset() override { ++resets; }
  std::atomic<int> resets{0};
};

class RoomExitTest : public test::PushedRoomTest {
 protected:
  // Hands the core the fixture's own fakes instead of fresh ones, so the counters a test reads are
  // those the core increments.
  void ConfigureServices(QumoNetworkServices& services) override {
    services.make_transcoding = [this] { return transcoding_; };
    services.make_mix_template = [this] { return mix_template_; };
  }
  void SetUp() override {
    PushedRoomTest::SetUp();
    // The recorder is a single process-wide instance, so each test adds its own log here and
    // TearDown takes the same one out again; otherwise a log would stay registered beyond its
    // test.
    ZoCEventRecorder::GetInstance().AddEventListener(QumoNetworkImpl::kStatusId, events_);
  }
  void TearDown() override {
    ZoCEventRecorder::GetInstance().RemoveEventListener(QumoNetworkImpl::kStatusId, events_);
    PushedRoomTest::TearDown();
  }

  // The reason carried by each quit request the access server has received, in the order it keeps
  // them. Resent copies appear too, so an unanswered quit would show its reason several times.
  std::vector<uint32_t> QuitReasons() {
    std::vector<uint32_t> reasons;
    for (const auto& r : rig_->access().RequestsOf(kCmdQuitRoom)) {
      reasons.push_back(r.body.msg_quit_room.uint32_reason);
    }
    return reasons;
  }
  // A kick-out push to the room channel of the latest entry (each entry
  // opens the channel anew), naming `room`.
  bool PushKickOut(uint32_t code, const std::string& reason, uint32_t room = kRoomNum) {
    // The latest entry supplies both the address to send to and the tinyid for the head. With no
    // entry yet there is no channel to push into, and the function returns false.
    const auto entries = rig_->access().RequestsOf(kCmdEnterRoom);
    if (entries.empty()) return false;
    ACCHead head;
    head.uint32_type = ACCHead::kTypePush;
    // Starts at 101 and grows with each push, which keeps these numbers apart from the 201, 202
    // and 301 that tests pass to the pusher themselves.
    head.push_head.uint32_seq = ++push_seq_;
    head.push_head.uint32_cmd = kKickOutPush;
    head.push_head.uint64_tinyid = entries.back().head.req_head.uint64_tinyid;
    // The room in the head is independent of the channel used, so a push naming a foreign room can
    // still arrive over this room's channel.
    head.push_head.uint32_roomnum = room;
    head.push_head.uint32_locationid = kLocation;
    ACC_S2C_Req body;
    body.command = kKickOutPush;
    body.msg_kick_out_push.uint32_code = code;
    body.msg_kick_out_push.str_reason = reason;
    return rig_->access().service().SendFrame(0, entries.back().from, test::MirrorEncodeHead(head),
                                              test::MirrorEncodePush(body));
  }
  // Until the core has logged the kick-out push that names `room`, and its
  // work thread has run what that posted.
  bool KickOutSeen(uint32_t room = kRoomNum) {
    // The trailing space ends the number: without it, a wait for room 12 would also accept a line
    // about room 123.
    const std::string prefix =
        "QumoNetwork: onReceiveKickOutPush, roomNum:" + std::to_string(room) + " ";
    // The core logs the push before it posts the delayed leaving. Sync() therefore has to follow
    // the log check: if the clock moved before those timers were set, they would fall due later
    // than the test expects.
    return WaitUntil([&] { return log_.CountPrefix(kZoLogWarning, prefix) > 0; }) && Sync();
  }
  // A list reply that tells the client not to encrypt, or that its
  // servers are reached over BGP.
  void SetListReply(uint32_t nocrypt, uint32_t bgp) {
    AccIpRsp list;
    list.bytes_sig = test::LoopbackSignalingService::kAccessSignature;
    list.rpt_servers = {rig_->access().Announced()};
    list.uint32_nocrypt = nocrypt;
    list.uint32_flag12 = bgp;
    rig_->info().SetListReply(list);
  }
  std::vector<test::LoopbackInfoServer::Request> ListRequests() {
    std::vector<test::LoopbackInfoServer::Request> found;
    for (const auto& r : rig_->info().Requests()) {
      // Requests whose body could not be read are left out, because callers go on to look at
      // fields of acc_ip.
      if (r.head.uint32_sub_cmd == kAccIpRequest && r.body_read) found.push_back(r);
    }
    return found;
  }

  // Built with the fixture, before SetUp runs, because ConfigureServices and SetUp both pass these
  // objects on.
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<FakeTranscoding> transcoding_ = std::make_shared<FakeTranscoding>();
  std::shared_ptr<FakeMixTemplate> mix_template_ = std::make_shared<FakeMixTemplate>();
  uint32_t push_seq_ = 100;
};

// Walks through everything LeaveRoom does in one exit. The onExitRoom report is queued behind that
// work, so once it arrives the room number, mute bits, added types and parameters can be checked
// without a further wait. What travels over the network, the status report and the quit request,
// still needs one.
TEST_F(RoomExitTest, ExitRecordsTheEventReportsAtOnceQuitsAndResetsTheRoom) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1});
  net().MuteUpStream(1, true);
  ASSERT_TRUE(Sync());
  // A mute that is really set beforehand gives the later check for 0 its meaning. CleanAllInfo
  // keeps the mute bits for a re-entry, and LeaveRoom clears them itself.
  ASSERT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.mute_bits(); }), 0x40u);
  // No status report has gone out yet, so the one found after the exit must come from LeaveRoom.
  ASSERT_TRUE(pusher_->StatusReports().empty());

  EXPECT_EQ(0, net().ExitRoom());
  ASSERT_TRUE(listener().WaitFor("onExitRoom("));
  EXPECT_EQ(listener().LinesStartingWith("onExitRoom("),
            std::vector<std::string>{"onExitRoom(0,)"});

  const auto exits = events_->Of(QumoNetworkImpl::kEventExitRoom);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].param1(), 1u);
  // -1: no second parameter.
  EXPECT_FALSE(exits[0].has_param2());
  // The report went without waiting for its tick; it still names the room.
  ASSERT_TRUE(WaitUntil([this] { return !pusher_->StatusReports().empty(); }));
  // Holds only because LeaveRoom sends the report before it sets room_num_ to 0; in the other
  // order the report could no longer name the room.
  EXPECT_EQ(pusher_->StatusReports().at(0).roomNum(), kRoomNum);
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, 1));
  EXPECT_EQ(QuitReasons(), std::vector<uint32_t>{QumoNetworkImpl::kQuitReasonExit});
  // The answer is only logged: the room was left when the request went.
  EXPECT_TRUE(WaitUntil([this] { return log_.Has(kZoLogInfo, "QumoNetwork: quit room rsp ok"); }));

  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), 0u);
  // Leaving does not fall back to idle: the token is kept, and ReenterRoom relies on this state to
  // recognise that the room was left.
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.state(); }),
            QumoNetworkImpl::kStateTokenReceived);
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.mute_bits(); }), 0u);
  EXPECT_TRUE(Read<bool>([](QumoNetworkImpl& c) { return c.added_types().empty(); }));
  EXPECT_TRUE(Read<bool>([](QumoNetworkImpl& c) { return !c.UpStream(1); }));
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_params().room_id; }), 0u);
  EXPECT_GE(rig_->ping().Count("Stop"), 1u);
  EXPECT_EQ(transcoding_->resets.load(), 1);
  EXPECT_EQ(mix_template_->resets.load(), 1);

  // Nothing in the room any more: the heartbeat stopped.
  const size_t beats = rig_->access().RequestsOf(0x2003).size();
  rig_->AdvanceMs(2000, 500);
  EXPECT_EQ(rig_->access().RequestsOf(0x2003).size(), beats);
}

// One original and five resends make six copies: the first at once, the second at 1000 ms, the
// others a second apart after that. The user hears onExitRoom once and early, because leaving does
// not wait for the server's answer.
TEST_F(RoomExitTest, AnUnansweredQuitIsSentFiveTimesMoreASecondApartAndOnlyLogged) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  rig_->access().DropNext(kCmdQuitRoom, LoopbackAccessServer::kForever);
  net().ExitRoom();
  ASSERT_TRUE(listener().WaitFor("onExitRoom(0,)"));
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, 1));
  rig_->AdvanceMs(900, 100);
  // At 900 ms the retry interval has not run out; the next 100 ms complete it.
  EXPECT_EQ(rig_->access().RequestsOf(kCmdQuitRoom).size(), 1u);
  rig_->AdvanceMs(100, 100);
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, 2));
  // Time enough for the four remaining copies and for the last one to go unanswered, after which
  // the failure is logged.
  rig_->AdvanceMs(6000, 100);
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, 6));
  const auto copies = rig_->access().RequestsOf(kCmdQuitRoom);
  EXPECT_EQ(copies.size(), 6u);
  // The same sequence number on every copy shows that they are resends of one request, not new
  // quits.
  for (const auto& copy : copies) EXPECT_EQ(copy.seq(), copies[0].seq());
  ASSERT_TRUE(WaitUntil([this] {
    return log_.CountPrefix(kZoLogError, "QumoNetwork: quit room failed:-3325") == 1;
  }));
  EXPECT_EQ(listener().Count("onExitRoom("), 1u);
}

// LeaveRoom runs here too, but with room_num_ at 0 it skips the event, while the report to the
// listener is posted regardless. Entering afterwards shows that an exit from nowhere leaves the
// core usable.
TEST_F(RoomExitTest, ExitWithoutARoomStillReportsButRecordsNoEventAndSendsNothing) {
  net().ExitRoom();
  ASSERT_TRUE(listener().WaitFor("onExitRoom(0,)"));
  EXPECT_TRUE(events_->Of(QumoNetworkImpl::kEventExitRoom).empty());
  rig_->AdvanceMs(1000, 100);
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
  // The room can be entered afresh.
  ASSERT_TRUE(rig_->EnterRoomAndWait());
}

// The kick-out is reported to the user only after the room is left. Both timers last 100 ms and
// the leaving is posted first, so at 99 ms nothing has happened and at 100 ms the room number is
// already 0 when onKickOut arrives. The second case has an empty reason, which the core replaces
// with its own text.
TEST_F(RoomExitTest, KickOutOfThisRoomLeavesWithReasonFourAfterAHundredMilliseconds) {
  struct Case {
    uint32_t code;
    std::string reason;
    std::string reported;
  };
  for (const Case& c : {Case{7, "bye", "onKickOut(7,bye)"},
                        Case{0, "", "onKickOut(0,kick out by server)"}}) {
    SCOPED_TRACE(c.reported);
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    // The room is entered twice in this test, so quits and kick-outs are counted from where the
    // previous round stopped.
    const size_t quits = QuitReasons().size();
    const size_t kicks = listener().Count("onKickOut(");
    ASSERT_TRUE(PushKickOut(c.code, c.reason));
    ASSERT_TRUE(KickOutSeen());
    rig_->AdvanceMs(99, 99);
    EXPECT_EQ(listener().Count("onKickOut("), kicks);
    EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), kRoomNum);
    rig_->AdvanceMs(1, 1);
    ASSERT_TRUE(listener().WaitFor("onKickOut(", kicks + 1));
    EXPECT_EQ(listener().LinesStartingWith("onKickOut(").back(), c.reported);
    ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, quits + 1));
    EXPECT_EQ(QuitReasons().back(), QumoNetworkImpl::kQuitReasonKickOut);
    EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), 0u);
    // Both rounds name the same room, so the first round's log line would satisfy KickOutSeen in
    // the second before the new push was handled.
    log_.Clear();
  }
  // One exit event for each round: a kick-out goes through LeaveRoom just as a normal exit does.
  EXPECT_EQ(events_->Of(QumoNetworkImpl::kEventExitRoom).size(), 2u);
}

// The line is written before the room numbers are compared, so a push for another room leaves a
// trace in the log but starts no timer.
TEST_F(RoomExitTest, KickOutForAnotherRoomIsOnlyLogged) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_TRUE(PushKickOut(3, "elsewhere", kRoomNum + 1));
  const std::string line = "QumoNetwork: onReceiveKickOutPush, roomNum:" +
                           std::to_string(kRoomNum + 1) + " m_RoomID:" +
                           std::to_string(kRoomNum) + " kickOut code:3 reason:elsewhere";
  ASSERT_TRUE(WaitUntil([&] { return log_.Has(kZoLogWarning, line); }));
  // Three times the kick-out delay, so a leaving that had been posted by mistake would have shown
  // by now.
  rig_->AdvanceMs(300, 100);
  EXPECT_EQ(listener().Count("onKickOut("), 0u);
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), kRoomNum);
  ASSERT_TRUE(rig_->Beat());
}

// A push without a body reaches the handler as a null pointer. On an encrypted channel the core
// refuses it before posting anything, so the stay and the two members survive. The real push at
// the end differs by having a body, and it does end the stay.
TEST_F(RoomExitTest, EncryptedPushesWithoutABodyNeitherEndTheStayNorEmptyTheMemberList) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(501, "bob", 0x08),
                                        test::MemberAccount(502, "carol", 0x08)}));
  ASSERT_TRUE(WaitUntil([this] { return core()->AVUserList().size() == 2; }));

  // Only a head: what anyone who knows the room number can send.
  ASSERT_TRUE(pusher_->PushBytes(kKickOutPush, 201, ""));
  ASSERT_TRUE(pusher_->PushBytes(LoopbackRoomPusher::kUserListPush, 202, ""));
  ASSERT_TRUE(WaitUntil([this] {
    return log_.Contains("kick-out push for room") &&
           log_.Contains("user list push without a body");
  }));
  rig_->AdvanceMs(300, 100);
  EXPECT_EQ(listener().Count("onKickOut("), 0u);
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), kRoomNum);
  EXPECT_EQ(core()->AVUserList().size(), 2u);

  // The same push with a body is the server's.
  ASSERT_TRUE(PushKickOut(9, "real"));
  ASSERT_TRUE(KickOutSeen());
  rig_->AdvanceMs(100, 100);
  ASSERT_TRUE(listener().WaitFor("onKickOut(9,real)"));
}

// With encryption turned off by the list reply, a null body is accepted and read as code 0 with
// the default reason. The log line has a space before that reason, since the core adds one there,
// while the text given to the listener has none.
TEST_F(RoomExitTest, WithoutEncryptionAKickOutWithoutABodyIsTheServers) {
  SetListReply(1, 0);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_TRUE(pusher_->PushBytes(kKickOutPush, 201, ""));
  ASSERT_TRUE(WaitUntil([this] {
    return log_.Has(kZoLogWarning, "QumoNetwork: onReceiveKickOutPush, roomNum:" +
                                       std::to_string(kRoomNum) + " m_RoomID:" +
                                       std::to_string(kRoomNum) +
                                       " kickOut code:0 reason: kick out by server");
  }));
  // The log line comes before the timers are posted, so the work thread must catch up before the
  // clock moves.
  ASSERT_TRUE(Sync());
  rig_->AdvanceMs(100, 100);
  ASSERT_TRUE(listener().WaitFor("onKickOut(0,kick out by server)"));
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdQuitRoom, 1));
  EXPECT_EQ(QuitReasons(), std::vector<uint32_t>{QumoNetworkImpl::kQuitReasonKickOut});
}

// Each refusal returns before RestartEntry, so the stay goes on and no quit is sent. The room id
// is checked first, then whether a room was ever entered, then whether the target is the current
// room, which is answered with code 0 and not with an error.
TEST_F(RoomExitTest, SwitchRoomRefusals) {
  QumoSwitchRoomConfig config;
  config.room_id = 9002;
  net().SwitchRoom(config);
  ASSERT_TRUE(listener().WaitFor("onSwitchRoom("));
  EXPECT_EQ(listener().LinesStartingWith("onSwitchRoom(").back(),
            "onSwitchRoom(-3301,Haven't entered room before!)");

  ASSERT_TRUE(rig_->EnterRoomAndWait());
  struct Case {
    uint32_t room_id;
    std::string str_room_id;
    std::string reported;
  };
  // Id 0 and kRoomIdByName both mean that the text names the room, so an empty text is invalid.
  // With any other id the text is dropped: the last case counts as the same room although its text
  // is "other".
  const Case cases[] = {
      {0, "", "onSwitchRoom(-3318,Room id is invalid!)"},
      {QumoParamsInternal::kRoomIdByName, "", "onSwitchRoom(-3318,Room id is invalid!)"},
      {LoopbackRoomRig::kRoomId, "other", "onSwitchRoom(0,Switch room to the same one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const size_t before = listener().Count("onSwitchRoom(");
    config.room_id = c.room_id;
    config.str_room_id = c.str_room_id;
    net().SwitchRoom(config);
    ASSERT_TRUE(listener().WaitFor("onSwitchRoom(", before + 1));
    EXPECT_EQ(listener().LinesStartingWith("onSwitchRoom(").back(), c.reported);
  }
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdQuitRoom).empty());
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), kRoomNum);
}

// When the text names the room, the texts are compared and not the ids, since every room entered
// this way carries the same id, kRoomIdByName.
TEST_F(RoomExitTest, SwitchToTheSameRoomByName) {
  QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
  params.room_id = QumoParamsInternal::kRoomIdByName;
  params.str_room_id = "lobby";
  ASSERT_TRUE(rig_->EnterRoomAndWait(params));
  QumoSwitchRoomConfig config;
  config.room_id = QumoParamsInternal::kRoomIdByName;
  config.str_room_id = "lobby";
  net().SwitchRoom(config);
  ASSERT_TRUE(listener().WaitFor("onSwitchRoom(0,Switch room to the same one)"));
}

// A switch is a quit followed by a full entry from the access-server list on. It goes through
// RestartEntry and not LeaveRoom, so what belongs to the user, here the published audio and the
// signature, carries over.
TEST_F(RoomExitTest, SwitchQuitsTheOldRoomAndEntersTheNewOneKeepingStreamsAndSignature) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1});
  ASSERT_TRUE(Sync());
  ACC_C2S_Rsp_EnterRoom next;
  // A different number from the first entry's, so the room number read at the end can only come
  // from the second reply.
  next.uint32_roomnum = kRoomNum + 10;
  next.uint32_locationid = kLocation;
  rig_->access().SetEnterRoomReply(next);
  const size_t lists = ListRequests().size();

  QumoSwitchRoomConfig config;
  config.room_id = 9002;
  // Dropped because 9002 is a numeric id; the empty str_groupid below confirms it.
  config.str_room_id = "ignored";
  config.private_map_key = "new-key";
  net().SwitchRoom(config);
  ASSERT_TRUE(listener().WaitFor("onSwitchRoom("));
  EXPECT_EQ(listener().LinesStartingWith("onSwitchRoom(").back(), "onSwitchRoom(0,)");
  // Still the first entry's report: the second entry is announced through onSwitchRoom instead.
  EXPECT_EQ(listener().Count("onEnterRoom("), 1u);
  EXPECT_EQ(QuitReasons(), std::vector<uint32_t>{QumoNetworkImpl::kQuitReasonExit});

  // The token was kept: the access-server list was asked for again.
  ASSERT_GT(ListRequests().size(), lists);
  const AccIpReq list = ListRequests().back().acc_ip;
  EXPECT_EQ(list.uint32_groupid, 9002u);
  EXPECT_EQ(list.str_groupid, "");
  EXPECT_EQ(list.bytes_privmap, "new-key");
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).back().body.msg_enter_room.uint32_enter_reason,
            QumoNetworkImpl::kReasonEnter);

  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_num(); }), kRoomNum + 10);
  EXPECT_EQ(Read<std::string>([](QumoNetworkImpl& c) { return c.room_params().str_room_id; }), "");
  // The config brought no signature, and an empty one does not overwrite the signature from the
  // first entry. The map key was given, so it was replaced.
  EXPECT_EQ(Read<std::string>([](QumoNetworkImpl& c) { return c.room_params().user_sig; }),
            LoopbackRoomRig::kUserSig);
  EXPECT_FALSE(Read<bool>([](QumoNetworkImpl& c) { return c.switching(); }));
  // The audio published before goes on in the new room.
  EXPECT_TRUE(Read<bool>([](QumoNetworkImpl& c) { return c.UpStream(1) != nullptr; }));
}

// A dropped enter request holds the first switch open, so switching_ stays 1 and the second switch
// is turned away without any call to the listener.
TEST_F(RoomExitTest, ASecondSwitchBeforeTheFirstEndsIsOnlyLogged) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  rig_->access().DropNext(kCmdEnterRoom, LoopbackAccessServer::kForever);
  QumoSwitchRoomConfig config;
  config.room_id = 9002;
  net().SwitchRoom(config);
  ASSERT_TRUE(Sync());
  // Must differ from 9002: the stored room is already the first switch's target, so asking for
  // 9002 again would be answered as the same room before switching_ is looked at.
  config.room_id = 9003;
  net().SwitchRoom(config);
  ASSERT_TRUE(WaitUntil([this] {
    return log_.Has(kZoLogError, "QumoNetwork: Switch room hasn't finished!");
  }));
  EXPECT_EQ(listener().Count("onSwitchRoom("), 0u);
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.room_params().room_id; }), 9002u);
  // Leaving ends the switch.
  net().ExitRoom();
  ASSERT_TRUE(listener().WaitFor("onExitRoom(0,)"));
  EXPECT_FALSE(Read<bool>([](QumoNetworkImpl& c) { return c.switching(); }));
}

// Re-entry does not send a quit of its own; it marks the stored parameters and goes through the
// retry step. The key set by UpdatePrivateMapKey is used by the next list request, and an empty
// key is refused without touching the stored one.
TEST_F(RoomExitTest, ReenterRoomRetriesWithReasonTwoAndTheNewPrivateMapKey) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().UpdatePrivateMapKey("");
  net().UpdatePrivateMapKey("key-2");
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(log_.Has(kZoLogError, "QumoNetwork: update private map key fail, key is empty"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: update private map key success."));
  EXPECT_EQ(Read<std::string>([](QumoNetworkImpl& c) { return c.room_params().private_map_key; }),
            "key-2");

  const size_t entries = rig_->access().RequestsOf(kCmdEnterRoom).size();
  EXPECT_EQ(0, net().ReenterRoom(100));
  // ReenterRoom returns 0 as soon as its work is queued, so the state can be read only after the
  // work thread has run it.
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.state(); }),
            QumoNetworkImpl::kStateRetrying);
  rig_->AdvanceMs(100, 100);
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(kCmdEnterRoom, entries + 1));
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).back().body.msg_enter_room.uint32_enter_reason,
            QumoNetworkImpl::kReasonNetworkChange);
  const AccIpReq list = ListRequests().back().acc_ip;
  EXPECT_EQ(list.bytes_privmap, "key-2");
  // Set by ReenterRoom, which tells the info server's list request apart from that of the first
  // entry.
  EXPECT_EQ(list.uint32_entry_flag, 1u);
  ASSERT_TRUE(listener().WaitFor("onConnectionRecovery("));
}

// Three ways for ReenterRoom to be ignored: idle, in a room reached over BGP, and after leaving.
// The BGP check comes first, and LeaveRoom clears that flag, so after the exit it is the
// kept-token state that stops the retry.
TEST_F(RoomExitTest, ReenterRoomDoesNothingOverBgpOrOutsideARoom) {
  // Never entered.
  net().ReenterRoom(100);
  rig_->AdvanceMs(300, 100);
  EXPECT_TRUE(rig_->access().RequestsOf(kCmdEnterRoom).empty());
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.state(); }),
            QumoNetworkImpl::kStateIdle);

  SetListReply(0, 1);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().ReenterRoom(100);
  ASSERT_TRUE(
      WaitUntil([this] { return log_.Has(kZoLogInfo, "QumoNetwork: ReenterRoom, isbgp:1"); }));
  rig_->AdvanceMs(300, 100);
  // The single request is the original entry; a retry would have fallen due at 100 ms of the 300.
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).size(), 1u);
  EXPECT_EQ(Read<uint32_t>([](QumoNetworkImpl& c) { return c.state(); }),
            QumoNetworkImpl::kStateInRoom);

  // Left: the flag is gone with the room, and there is no room to go back to.
  net().ExitRoom();
  ASSERT_TRUE(listener().WaitFor("onExitRoom(0,)"));
  net().ReenterRoom(100);
  ASSERT_TRUE(
      WaitUntil([this] { return log_.Has(kZoLogInfo, "QumoNetwork: ReenterRoom, isbgp:0"); }));
  rig_->AdvanceMs(300, 100);
  EXPECT_EQ(rig_->access().RequestsOf(kCmdEnterRoom).size(), 1u);
}

// The handler passes the push on without looking at the room number or the body, so an empty
// message is enough.
TEST_F(RoomExitTest, ServerPushReachesThePingTool) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_TRUE(pusher_->Push(kServerPush, 301, ACC_S2C_Req()));
  ASSERT_TRUE(WaitUntil([this] { return rig_->ping().Count("ReceiveServerPush") == 1; }));
}

}  // namespace
}  // namespace zomirel
