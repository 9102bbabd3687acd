// The AV user list of the room core against the loopback service: user-list
// pushes, incremental pushes and full video lists over the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "basic/module/sink/ZoCSinkManager.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "qumo/src/statistics/QumoDataReportManager.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_impl_user_list_test {

using test::LoopbackRoomPusher;
using test::LoopbackRoomRig;

constexpr uint64_t kBob = 5001;
constexpr uint64_t kCarol = 5002;

// Drives the core with pushes from the loopback service and reads the result from the listener's
// recorded lines. A member appears there as user id, tinyid, state and previous state, followed by
// one more number; the states are in hex, so bob|5001|1|9|0 is Bob going from 9 to 1.
class UserListTest : public test::PushedRoomTest {
 protected:

  // The default mode 1 subscribes to audio and video; tests that look at lists or logs alone use
  // mode 4, which subscribes to nothing.
  bool Enter(uint32_t receive_mode = 1) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.receive_mode = receive_mode;
    return rig_->EnterRoomAndWait(params);
  }
  bool WaitForLine(const std::string& prefix, size_t count) {
    return listener().WaitFor(prefix, count, kWait);
  }
  // The AV list reports that name anyone (the whole-list reports of the
  // manager come with an empty one each).
  std::vector<std::string> AVLines() {
    std::vector<std::string> lines;
    // onUserListChange reports an AV change even when no AV member left. Counting those empty
    // lines would make the totals depend on how often the manager reports.
    for (const auto& line : listener().LinesStartingWith("onAVUserListChange(")) {
      if (line != "onAVUserListChange([],[],[])") lines.push_back(line);
    }
    return lines;
  }
  // The count is the total since the start of the test, not the number of new lines, so a second
  // push is awaited with 2.
  bool WaitForAV(size_t count) {
    return WaitUntil([this, count] { return AVLines().size() >= count; });
  }
  // An empty string when nothing was reported makes the comparison fail with a readable message
  // instead of reading the back of an empty vector.
  std::string LastAV() {
    auto lines = AVLines();
    return lines.empty() ? "" : lines.back();
  }
  std::string LastLine(const std::string& prefix) {
    auto lines = listener().LinesStartingWith(prefix);
    return lines.empty() ? "" : lines.back();
  }
  // The stream types the core holds for a member.
  std::set<uint32_t> StreamsOf(uint64_t id) {
    std::set<uint32_t> types;
    for (const auto& [key, entry] : core()->DownStreams()) {
      if (key.uint64_tinyid == id) types.insert(key.uint32_stream_type);
    }
    return types;
  }
  // Wants exactly this set. An empty set also matches before a stream was created, so a test that
  // waits for streams to go must first have waited for them to come.
  bool WaitForStreams(uint64_t id, const std::set<uint32_t>& types) {
    return WaitUntil([&] { return StreamsOf(id) == types; });
  }
  std::vector<QumoNetworkImpl::AVUserEntry> Users() { return core()->AVUserList(); }
};

TEST_F(UserListTest, PushedListEntersMembersWithPkRuleAndMissingUserIds) {
  ASSERT_TRUE(Enter(1));
  // Three edge cases in one push: Carol has no user id and gets her tinyid as the name, her PK
  // state 0x82 is stored as 0x80 without small video, and the member with tinyid 0 is left out.
  ASSERT_TRUE(pusher_->PushUserList(
      1, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "", 0x82), test::MemberAccount(0, "nobody", 0x09)}));
  ASSERT_TRUE(WaitForAV(1));
  EXPECT_EQ(LastAV(),
            "onAVUserListChange([bob|5001|9|0|0;5002|5002|80|0|0],[],[])");
  EXPECT_TRUE(WaitUntil(
      [this] { return pusher_->PushAnswerCount(LoopbackRoomPusher::kUserListPush) == 1; }));

  // Mode 1: audio from everyone, big video where the member sends it.
  EXPECT_TRUE(WaitForStreams(kBob, {1, 2}));
  EXPECT_TRUE(WaitForStreams(kCarol, {1}));
  const auto users = Users();
  ASSERT_EQ(users.size(), 2u);
  // Audio is 0x08 and big video 0x01, which makes 0x09 for mode 1.
  EXPECT_EQ(users[0].recvFlags, 0x09u);
  EXPECT_EQ(users[1].info.videoState, 0x80u);
  // Polled because the core adds members to the report manager after it has called the listener,
  // so the line above can be seen first.
  EXPECT_TRUE(WaitUntil(
      [] { return QumoDataReportManager::GetInstance().KnowsUserForTesting(kCarol); }));

  // A state change that only flips audio keeps what is subscribed.
  ASSERT_TRUE(pusher_->PushUserList(2, {test::MemberAccount(kBob, "bob", 0x01), test::MemberAccount(kCarol, "", 0x80)}));
  ASSERT_TRUE(WaitForAV(2));
  EXPECT_EQ(LastAV(), "onAVUserListChange([],[],[bob|5001|1|9|0])");
  // The audio wish stays set while Bob sends none, which is what lets a later state change
  // subscribe to it again.
  EXPECT_EQ(Users()[0].recvFlags, 0x09u);
}

TEST_F(UserListTest, ReceiveModesDecideWhatIsSubscribed) {
  struct Case {
    uint32_t mode;
    std::set<uint32_t> bob;
    uint32_t flags;
  };
  // Bob sends audio, big and small video, 0x0B. Mode 2 takes the audio, mode 3 the big stream and
  // not the small one, and mode 4 nothing.
  for (const Case& c : {Case{2, {1}, 0x08}, Case{3, {2}, 0x01}, Case{4, {}, 0x00}}) {
    SCOPED_TRACE(c.mode);
    // Each case needs a fresh room. Tearing down first balances the calls the test framework makes
    // itself: its SetUp came before the body and its TearDown follows the last case.
    TearDown();
    SetUp();
    ASSERT_TRUE(Enter(c.mode));
    ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x0B)}));
    ASSERT_TRUE(WaitForAV(1));
    EXPECT_TRUE(WaitForStreams(kBob, c.bob));
    // For mode 4 the empty stream set holds from the start, so the flags are the stronger check.
    // They are final by now, because the core sets them before it calls the listener.
    EXPECT_EQ(Users().at(0).recvFlags, c.flags);
  }
}

// The core still marks Bob for big video, since small is not the preferred type, but he sends no
// big stream and so none may be opened.
TEST_F(UserListTest, SmallVideoOnlyMemberGetsNoVideoWithBigPreferred) {
  ASSERT_TRUE(Enter(3));
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x02)}));
  ASSERT_TRUE(WaitForAV(1));
  // The absence of a stream cannot be waited for, so pending work is given time to finish before
  // the check.
  rig_->Settle();
  EXPECT_TRUE(StreamsOf(kBob).empty());
}

TEST_F(UserListTest, MemberLeavingTheListHasAllFourStreamsCancelled) {
  ASSERT_TRUE(Enter(1));
  // Carol stays in both pushes, so this covers a single exit and not the list becoming empty.
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "carol", 0)}));
  ASSERT_TRUE(WaitForStreams(kBob, {1, 2}));
  ASSERT_TRUE(pusher_->PushUserList(2, {test::MemberAccount(kCarol, "carol", 0)}));
  ASSERT_TRUE(WaitForAV(2));
  EXPECT_EQ(LastAV(), "onAVUserListChange([],[bob|5001|9|0|0],[])");
  EXPECT_TRUE(WaitForStreams(kBob, {}));
  // Bob held just types 1 and 2. The core cancels by member and not by held stream, so types 3 and
  // 7 are reported as well, each once.
  for (uint32_t type : {1, 2, 3, 7}) {
    EXPECT_EQ(listener().Count("onCancelDownStream(0,," + std::to_string(kBob) + "," +
                               std::to_string(type) + ")"),
              1u)
        << type;
  }
  // The core removes the member from the reports after the listener call, so this can lag behind
  // the exit line.
  EXPECT_TRUE(WaitUntil(
      [] { return !QumoDataReportManager::GetInstance().KnowsUserForTesting(kBob); }));
}

// The local encoder's control face: counts the key frames asked of it.
class KeyFrameCounter : public ZoIVideoRpsCtrlSink {
 public:
  // Atomic because the core asks from its own thread while the test reads the count.
  void OnRequestIFrame() override { ++key_frames; }
  std::atomic<int> key_frames{0};
};

TEST_F(UserListTest, EmptyPushEmptiesTheListAndAsksForKeyFrames) {
  SinkManager& sinks = SinkManager::GetInstance();
  auto big = std::make_shared<KeyFrameCounter>();
  auto sub = std::make_shared<KeyFrameCounter>();
  // The manager takes weak_ptr<void>, which forgets the type. Converting to the interface first
  // makes the stored address that of the interface and not of the derived counter. The
  // registrations are weak, so these locals must live until the end of the test.
  std::shared_ptr<ZoIVideoRpsCtrlSink> big_sink = big;
  std::shared_ptr<ZoIVideoRpsCtrlSink> sub_sink = sub;
  ASSERT_EQ(sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(big_sink),
                      SinkManager::kLocalMemberId, 2, 0),
            0);
  ASSERT_EQ(sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(sub_sink),
                      SinkManager::kLocalMemberId, 7, 0),
            0);
  ASSERT_TRUE(Enter(1));
  // Members entering ask both encoders for a key frame.
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "carol", 8)}));
  ASSERT_TRUE(WaitForAV(1));
  // Can be read without waiting, since the core asks for key frames before it reports the change
  // that was just awaited.
  EXPECT_EQ(big->key_frames.load(), 1);
  EXPECT_EQ(sub->key_frames.load(), 1);

  // Everybody gone at once: the list empties and both encoders are asked
  // again.
  ASSERT_TRUE(pusher_->PushUserList(2, {}));
  ASSERT_TRUE(WaitForAV(2));
  // Both exits come in one report, in the order the old list had them.
  EXPECT_EQ(LastAV(),
            "onAVUserListChange([],[bob|5001|9|0|0;carol|5002|8|0|0],[])");
  EXPECT_TRUE(WaitForStreams(kBob, {}));
  EXPECT_TRUE(WaitForStreams(kCarol, {}));
  EXPECT_TRUE(Users().empty());
  EXPECT_EQ(big->key_frames.load(), 2);
  EXPECT_EQ(sub->key_frames.load(), 2);

  // An empty push onto an empty list asks for nothing.
  ASSERT_TRUE(pusher_->PushUserList(3, {}));
  ASSERT_TRUE(WaitUntil(
      [this] { return pusher_->PushAnswerCount(LoopbackRoomPusher::kUserListPush) >= 3; }));
  // An empty task on the work thread serves as a barrier: when it returns, the work queued before
  // it is done and the counts below are settled.
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));
  EXPECT_EQ(big->key_frames.load(), 2);
  EXPECT_EQ(sub->key_frames.load(), 2);
  EXPECT_EQ(AVLines().size(), 2u);

  // The sink manager is a singleton, so the two keys would otherwise stay registered for the tests
  // that follow.
  sinks.Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 2);
  sinks.Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 7);
}

TEST_F(UserListTest, PushBeforeTheEntryAndUndecodableBodiesChangeNothing) {
  // Before entering the core drops it with its error line.
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl& core) {
    ACC_S2C_Req_UserList_Push push;
    push.rpt_msg_user_list = {test::MemberAccount(kBob, "bob", 9)};
    core.onReceiveUserListPush(0, "OK", &push);
  }));
  EXPECT_TRUE(log_.Contains("recv user list push, but statu["));
  EXPECT_TRUE(Users().empty());

  ASSERT_TRUE(Enter(1));
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x09)}));
  ASSERT_TRUE(WaitForAV(1));
  // A list cut short on the wire: a member record that ends inside its id.
  ASSERT_TRUE(pusher_->PushBytes(LoopbackRoomPusher::kUserListPush, 2,
                                 std::string("\x52\x04\x0a\x02\x08", 5)));
  // Bob is unchanged against the first push, so Carol alone may be reported. Had the broken push
  // been taken as an empty list, Bob would have left and entered again.
  ASSERT_TRUE(pusher_->PushUserList(3, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "c", 0)}));
  ASSERT_TRUE(WaitForAV(2));
  EXPECT_EQ(LastAV(), "onAVUserListChange([c|5002|0|0|0],[],[])");
  // Pushes are handled in order: once the third is answered, the second was
  // dropped without an answer.
  ASSERT_TRUE(WaitUntil(
      [this] { return pusher_->PushAnswerCount(LoopbackRoomPusher::kUserListPush) >= 2; }));
  // One answer for the first push and one for the third.
  EXPECT_EQ(pusher_->PushAnswerCount(LoopbackRoomPusher::kUserListPush), 2u);
  EXPECT_EQ(AVLines().size(), 2u);
  EXPECT_TRUE(log_.Contains("does not decode, dropped unanswered"));
}

// The last sequence starts at 0, so number 2 skips one and is ignored, and number 1 fits. A second
// number 1 is no longer the next one.
TEST_F(UserListTest, IncrementalExitsApplyOnceAndInSequence) {
  ASSERT_TRUE(Enter(1));
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "carol", 8)}));
  ASSERT_TRUE(WaitForStreams(kBob, {1, 2}));

  // Skipped sequence: ignored.
  ASSERT_TRUE(pusher_->PushIncSync(2, 2, test::MemberChange(kCarol, "carol", SyncUserState::kActionExit)));
  ASSERT_TRUE(pusher_->PushIncSync(3, 1, test::MemberChange(kBob, "bob", SyncUserState::kActionExit, 4)));
  // The first such line belongs to the full list push, the second to Bob's exit.
  ASSERT_TRUE(WaitForLine("onWholeUserListChange(", 2));
  // The 4 given to the change shows in the manager's report. The AV report below has 0 there,
  // because it uses the record the AV list kept itself.
  EXPECT_EQ(LastLine("onWholeUserListChange("), "onWholeUserListChange([],[bob|5001|9|0|4])");
  EXPECT_EQ(LastAV(), "onAVUserListChange([],[bob|5001|9|0|0],[])");
  EXPECT_TRUE(WaitForStreams(kBob, {}));
  // The same push again.
  ASSERT_TRUE(pusher_->PushIncSync(4, 1, test::MemberChange(kCarol, "carol", SyncUserState::kActionExit)));
  // All three pushes are answered although one was applied: being ignored does not suppress the
  // answer.
  ASSERT_TRUE(WaitUntil([this] {
    return pusher_->PushAnswerCount(LoopbackRoomPusher::kIncSyncPush) == 3;
  }));
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));
  EXPECT_EQ(Users().size(), 1u);
  EXPECT_EQ(core()->user_list_manager()->last_seq(), 1u);
}

TEST_F(UserListTest, FullVideoListIsAskedEveryTenSecondsAndRemovesMissingMembers) {
  // The service drops these requests for good, so the test chooses which one gets an answer and
  // what it says.
  rig_->access().DropNext(LoopbackRoomPusher::kVideoFullList, test::LoopbackAccessServer::kForever);
  ASSERT_TRUE(Enter(1));
  ASSERT_TRUE(rig_->access().WaitForRequestsOf(LoopbackRoomPusher::kVideoFullList, 1));
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(kBob, "bob", 0x09), test::MemberAccount(kCarol, "carol", 8)}));
  ASSERT_TRUE(WaitForStreams(kBob, {1, 2}));

  // Each request is tracked and retried; count the distinct ones.
  auto distinct = [this] {
    std::set<uint32_t> seqs;
    for (const auto& r : rig_->access().RequestsOf(LoopbackRoomPusher::kVideoFullList)) {
      seqs.insert(r.seq());
    }
    return seqs.size();
  };
  EXPECT_EQ(distinct(), 1u);
  // 9500 ms are still short of the interval; the next 500 ms complete the ten seconds and bring
  // the second request.
  rig_->AdvanceMs(9500, 500);
  EXPECT_EQ(distinct(), 1u);
  rig_->AdvanceMs(500, 500);
  ASSERT_TRUE(WaitUntil([&] { return distinct() == 2; }));
  const auto requests = rig_->access().RequestsOf(LoopbackRoomPusher::kVideoFullList);

  ACC_C2S_Rsp answer;
  answer.msg_video_full_list.uint32_seq = 7;
  // A full video list replaces the whole, so leaving Bob out removes him. It reaches the AV list
  // through the manager's report, which cancels his streams too.
  answer.msg_video_full_list.rpt_msg_user_state = {test::MemberChange(kCarol, "carol", 1)};
  ASSERT_TRUE(pusher_->Answer(requests.back(), answer));
  ASSERT_TRUE(WaitForLine("onWholeUserListChange(", 2));
  EXPECT_EQ(LastLine("onWholeUserListChange("), "onWholeUserListChange([],[bob|5001|9|0|0])");
  EXPECT_TRUE(WaitForStreams(kBob, {}));
  // The core takes over the sequence of the answer, and the request below must carry it.
  EXPECT_EQ(core()->user_list_manager()->last_seq(), 7u);

  // The next periodic request names the new sequence.
  rig_->AdvanceMs(10000, 500);
  ASSERT_TRUE(WaitUntil([&] { return distinct() == 3; }));
  EXPECT_EQ(rig_->access()
                .RequestsOf(LoopbackRoomPusher::kVideoFullList)
                .back()
                .body.msg_video_full_list.uint32_seq,
            7u);
}

TEST_F(UserListTest, LogLinesNameAtMostAHundredMembers) {
  // Mode 4 keeps the 120 members from opening streams, which do not matter here.
  ASSERT_TRUE(Enter(4));
  std::vector<UserAccount> many;
  for (uint64_t id = 1; id <= 120; ++id) many.push_back(test::MemberAccount(id, "u" + std::to_string(id), 0));
  ASSERT_TRUE(pusher_->PushUserList(1, many));
  ASSERT_TRUE(WaitForAV(1));
  const auto lines = log_.Matching("Remote-QumoNetwork: Enter UserList: ");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // The capture can return lines that have the text somewhere inside; just those starting with
    // it are the ones to count.
    if (line.text.rfind("Remote-QumoNetwork: Enter UserList: ", 0) != 0) continue;
    // OnlineLogUsers opens one bracket per member and the prefix has none, so brackets count
    // members.
    EXPECT_EQ(std::count(line.text.begin(), line.text.end(), '['), 100) << line.text;
  }
  // Everyone is still known to the reports.
  EXPECT_TRUE(
      WaitUntil([] { return QumoDataReportManager::GetInstance().KnowsUserForTesting(120); }));
  // The limit is for the log line; the stored list is complete.
  EXPECT_EQ(core()->AVUserList().size(), 120u);
}

TEST_F(UserListTest, SubStreamTheServerListsButNobodySendsIsReleasedEveryTwoSeconds) {
  ASSERT_TRUE(Enter(4));
  // The own tinyid is read from the head of a request the client sent, since the core recognises
  // its own entry by that id.
  const uint64_t own = rig_->access().RequestsOf(0x2001).at(0).head.req_head.uint64_tinyid;
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(own, LoopbackRoomRig::kUserId, 0x04)}));
  ASSERT_TRUE(WaitUntil([this] { return core()->own_server_state() == 0x04; }));
  auto releases = [this] {
    std::set<uint32_t> seqs;
    for (const auto& r : rig_->access().RequestsOf(0x2005)) {
      // Type 4 is the release. Retries share a number, so the set counts releases.
      if (r.body.msg_video_seat.uint32_type == 4) seqs.insert(r.seq());
    }
    return seqs.size();
  };
  // Each tick's heartbeat arrives after what the previous tick sent.
  ASSERT_TRUE(rig_->Beat());
  ASSERT_TRUE(rig_->Beat());
  EXPECT_EQ(releases(), 1u);
  ASSERT_TRUE(rig_->Beat());
  ASSERT_TRUE(rig_->Beat());
  EXPECT_EQ(releases(), 1u);
  ASSERT_TRUE(rig_->Beat());
  ASSERT_TRUE(rig_->Beat());
  EXPECT_EQ(releases(), 2u);
}

TEST_F(UserListTest, OwnVideoListedButNotSentIsStatedAgainEveryTwoSeconds) {
  ASSERT_TRUE(Enter(4));
  const uint64_t own = rig_->access().RequestsOf(0x2001).at(0).head.req_head.uint64_tinyid;
  // The own state as the server sent it back, one request per resend.
  auto resends = [this, own] {
    std::set<uint32_t> seqs;
    for (const auto& r : rig_->access().RequestsOf(0x2015)) {
      for (const auto& entry : r.body.msg_set_video_receive.rpt_msg_video_receive) {
        if (entry.uint64_tinyid == own) seqs.insert(r.seq());
      }
    }
    return seqs.size();
  };
  // Listed with big video, but no video frame goes out: the first tick only
  // starts the clock, 2 s later the own state is sent again (300 ms after
  // the decision), and again every 2 s.
  ASSERT_TRUE(pusher_->PushUserList(1, {test::MemberAccount(own, LoopbackRoomRig::kUserId, 0x01)}));
  ASSERT_TRUE(WaitUntil([this] { return core()->own_server_state() == 0x01; }));
  std::vector<size_t> counts;
  // The beat at index 0 starts the clock, the one at index 4 decides, and the request shows at
  // index 5. The next decision falls on index 8 and shows at index 9.
  for (int beat = 0; beat < 10; ++beat) {
    ASSERT_TRUE(rig_->Beat());
    counts.push_back(resends());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(log_.Matching("QumoNetwork: setSelfBitState video " + std::to_string(own) + " 0").size(),
            2u);

  // Listed with audio only: nothing to state again.
  ASSERT_TRUE(pusher_->PushUserList(2, {test::MemberAccount(own, LoopbackRoomRig::kUserId, 0x08)}));
  ASSERT_TRUE(WaitUntil([this] { return core()->own_server_state() == 0x08; }));
  for (int beat = 0; beat < 8; ++beat) ASSERT_TRUE(rig_->Beat());
  EXPECT_EQ(resends(), 2u);

  // Listed with small video: the resends come back.
  ASSERT_TRUE(pusher_->PushUserList(3, {test::MemberAccount(own, LoopbackRoomRig::kUserId, 0x02)}));
  ASSERT_TRUE(WaitUntil([this] { return core()->own_server_state() == 0x02; }));
  for (int beat = 0; beat < 6; ++beat) ASSERT_TRUE(rig_->Beat());
  // A lower bound, because the clock still stands from the earlier resends and six beats can hold
  // more than one new resend.
  EXPECT_GE(resends(), 3u);
}

// The tokens follow the table and not the bit values: Vbig is bit 0x01 but comes before Vsmall and
// Vsub. 0x49 is 0x40, 0x08 and 0x01, so MuteA, A and Vbig.
TEST(UserStateText, EightTokens) {
  EXPECT_EQ(QumoNetworkImpl::UserStateToString(0xFF), "PKMuteAMuteBigMuteSubAVbigVsmallVsub");
  EXPECT_EQ(QumoNetworkImpl::UserStateToString(0), "--------");
  EXPECT_EQ(QumoNetworkImpl::UserStateToString(0x49), "-MuteA--AVbig--");
}

}  // namespace
}  // namespace zomirel
