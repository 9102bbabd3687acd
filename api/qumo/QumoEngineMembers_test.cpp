#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "platform/gl/View.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_members_test {

using testkit::CallLog;
using testkit::FakeRemoteRender;
using testkit::Member;
using testkit::Settle;

// Bob's tiny id, which the log shows as 5001 in names such as "render:5001.stop".
constexpr uint64_t kBob = 5001;
constexpr uint32_t kAudioAndBig = AVUserInfo::kBigVideo | AVUserInfo::kAudio;

// Every member callback, in the order the delegate queue delivers them.
class MemberDelegate : public QumoImplementing<MemberDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onUserEnter(const std::string& userId) override { Add("onUserEnter:" + userId); }
  void onUserExit(const std::string& userId, int64_t reason) override {
    Add("onUserExit:" + userId + "," + std::to_string(reason));
  }
  void onRemoteUserEnterRoom(const std::string& userId) override { Add("onRemoteUserEnterRoom:" + userId); }
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override {
    Add("onRemoteUserLeaveRoom:" + userId + "," + std::to_string(reason));
  }
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    // std::to_string turns the bool into 1 or 0, so available audio reads "audio:bob,1".
    Add("audio:" + userId + "," + std::to_string(available));
  }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    Add("video:" + userId + "," + std::to_string(available));
  }
  void onUserSubStreamAvailable(const std::string& userId, bool available) override {
    Add("sub:" + userId + "," + std::to_string(available));
  }
};

// Answers the audio availability only.
class AudioOnlyDelegate : public QumoImplementing<AudioOnlyDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    Add("audio:" + userId + "," + std::to_string(available));
  }
};

class QumoEngineMembersTest : public test::TestWithHome {
 protected:
  // The delegate is in place and settled before a test enters the room, so it cannot miss a
  // member's first callbacks.
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate_);
    Settle(*engine_);
  }
  void EnterRoom() {
    ASSERT_TRUE(room_.Enter());
    // Drops what was heard up to the entry, so the tests compare member callbacks alone.
    delegate_->Clear();
  }
  // A failed ASSERT in a helper returns from the helper only; the test is marked failed but its
  // body goes on.
  void Raise(const std::function<void(QumoNetworkListener&)>& report) { ASSERT_TRUE(room_.Raise(report)); }
  void Enters(const AVUserInfo& user) { ASSERT_TRUE(room_.Enters(user)); }
  // Uses only the third list, so the report goes straight to the comparison with the stored
  // record.
  void Changes(const AVUserInfo& user) {
    Raise([&](QumoNetworkListener& l) { l.onAVUserListChange({}, {}, {user}); });
  }
  // The engine counts key frames without regard to the stream type; 2, the main video, is just the
  // usual one.
  void FirstKeyFrame(uint64_t tinyId, uint32_t streamType = 2) {
    Raise([&](QumoNetworkListener& l) { l.onRecvFirstVideo(tinyId, streamType); });
  }
  std::shared_ptr<QumoUserInfo> User(const std::string& userId) { return room_.User(userId); }
  size_t Count(const std::string& call) { return room_.Count(call); }
  std::vector<std::string> Matching(const std::string& prefix) { return room_.Matching(prefix); }

  // Declared before the references below, which bind to its members.
  testkit::EngineInRoom room_;
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
  const std::shared_ptr<CallLog>& calls_ = room_.calls;
  std::shared_ptr<MemberDelegate> delegate_ = std::make_shared<MemberDelegate>();
};

// A request for a user who has not entered yet makes a record ahead of time, and onAVMemberEnter
// later carries its view and mute over to the real one.
TEST_F(QumoEngineMembersTest, ViewAndAudioMuteGivenBeforeEntryApplyWhenTheMemberEnters) {
  EnterRoom();
  auto view = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 64, 36);
  engine_->startRemoteView("bob", view);
  engine_->muteRemoteAudio("bob", true);
  Settle(*engine_);
  // Kept, not sent: the member has no tiny id yet.
  EXPECT_TRUE(Matching("net.").empty());
  // The record exists before any member report has named bob.
  ASSERT_NE(User("bob"), nullptr);
  EXPECT_EQ(User("bob")->audioMuted, QumoUserInfo::kMuted);

  Enters(Member("bob", kBob, kAudioAndBig));
  auto bob = User("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->tinyId, kBob);
  EXPECT_TRUE(bob->startsRenderMainStream);
  EXPECT_EQ(bob->audioMuted, QumoUserInfo::kMuted);
  auto* render = dynamic_cast<FakeRemoteRender*>(bob->render().get());
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->view(), view);
  EXPECT_EQ(Count("render:5001.startForRealTimePlay:1"), 1u);
  EXPECT_EQ(Count("render:5001.renderToView:0"), 1u);
  // The view is started before the mutes are applied, hence the request for main video (2) ahead
  // of the cancel for audio (1).
  EXPECT_EQ(Matching("net."), (std::vector<std::string>{"net.RequestDownStream:5001,2,1",
                                                        "net.CancelDownStream:5001,1,1"}));
  // Audio is announced although the application muted it, because availability follows the
  // member's own state bits. Video is missing as no key frame has come yet.
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onUserEnter:bob", "audio:bob,1"}));
}

TEST_F(QumoEngineMembersTest, EnteringAgainKeepsTheModulesTheViewAndTheMutes) {
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig));
  auto view = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 64, 36);
  engine_->startRemoteView("bob", view);
  engine_->muteRemoteAudio("bob", false);
  engine_->setRemoteVideoStreamType("bob", QumoVideoStreamTypeSmall);
  Settle(*engine_);
  // Held for comparison, since the second entry puts a new record in place of this one.
  const auto render = User("bob")->render();
  const auto subRender = User("bob")->subRender();
  // From here the log holds only what the second entry causes.
  calls_->Clear();

  Enters(Member("bob", kBob, kAudioAndBig));
  auto bob = User("bob");
  EXPECT_EQ(bob->render(), render);
  EXPECT_EQ(bob->subRender(), subRender);
  EXPECT_EQ(bob->audioMuted, QumoUserInfo::kUnmuted);
  EXPECT_EQ(bob->mainView(), view);
  EXPECT_TRUE(bob->startsRenderMainStream);
  // The stream choice is the engine's default again; the view is drawn
  // again and the explicit unmute is sent again.
  EXPECT_EQ(bob->streamType, 2);
  EXPECT_EQ(Count("render:5001.renderToView:0"), 1u);
  EXPECT_EQ(Count("net.RequestDownStream:5001,2,1"), 1u);
  EXPECT_EQ(Count("net.RequestDownStream:5001,1,1"), 1u);
}

TEST_F(QumoEngineMembersTest, VideoMutesTheApplicationGaveAreAppliedAgainOnEntry) {
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig));
  // Written straight into the record, past the engine's mute calls, so the cancels expected below
  // can only come from the entry.
  User("bob")->mainVideoMuted = QumoUserInfo::kMuted;
  User("bob")->subVideoMuted = QumoUserInfo::kMuted;
  calls_->Clear();
  Enters(Member("bob", kBob, kAudioAndBig | AVUserInfo::kSubVideo));
  // The main video mute cancels both 2 and 3, though smallVideoMuted was not set; the sub stream's
  // mute cancels 7.
  EXPECT_EQ(Matching("net."),
            (std::vector<std::string>{"net.CancelDownStream:5001,2,1", "net.CancelDownStream:5001,3,1",
                                      "net.CancelDownStream:5001,7,1"}));
}

// Goes through the real services instead of the fakes, to see that settings made on the render
// interface arrive in the module behind the adapter.
TEST(QumoEngineServicesTest, MembersGetTheRealRenderAndDecodeModule) {
  auto render = MakeEngineServices().make_remote_render();
  auto* adapter = dynamic_cast<QumoRenderAndDecAdapter*>(render.get());
  ASSERT_NE(adapter, nullptr);
  ASSERT_NE(adapter->module(), nullptr);
  render->setStreamType(7);
  render->setRenderMode(1);
  EXPECT_EQ(adapter->module()->streamType(), 7);
  EXPECT_EQ(adapter->module()->renderMode(), 1);
  EXPECT_FALSE(render->isPlaying());
}

// In modes 1 and 3 the entry holds the video back until a key frame. In mode 2 the state bits
// announce it at entry, and the first key frame announces it again, since onRecvFirstVideo does
// not look at the mode.
TEST_F(QumoEngineMembersTest, VideoIsAnnouncedAtTheFirstKeyFrameUnderAutomaticReceptionAndTwiceInModeTwo) {
  struct Case {
    int32_t recvMode;
    std::vector<std::string> atEntry;
    std::vector<std::string> atKeyFrames;
  };
  const Case cases[] = {
      {1, {"onUserEnter:bob", "audio:bob,1"}, {"video:bob,1"}},
      {3, {"onUserEnter:bob", "audio:bob,1"}, {"video:bob,1"}},
      {2, {"onUserEnter:bob", "audio:bob,1", "video:bob,1"}, {"video:bob,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recvMode);
    // Set before the entry, because handleStateChange reads the mode while the member enters.
    engine_->syncRun([&](QumoEngine& e) { e.setRecvMode(c.recvMode); });
    EnterRoom();
    Enters(Member("bob", kBob, kAudioAndBig));
    EXPECT_EQ(delegate_->Calls(), c.atEntry);
    delegate_->Clear();
    // The sub stream's key frame counts for the member; the later main
    // stream's announces nothing more.
    FirstKeyFrame(kBob, 7);
    FirstKeyFrame(kBob, 2);
    EXPECT_EQ(delegate_->Calls(), c.atKeyFrames);
    // Leaving drops bob's record and his key-frame count. The next case then starts with a key
    // frame that is again his first.
    engine_->exitRoom();
    Settle(*engine_);
  }
}

TEST_F(QumoEngineMembersTest, StateChangesAnnounceOnlyWhatBecameAvailableOrWentAway) {
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig));
  // Sets the key-frame count, without which automatic reception would keep the video changes below
  // from being announced.
  FirstKeyFrame(kBob);
  delegate_->Clear();
  calls_->Clear();

  struct Step {
    uint32_t state;
    std::vector<std::string> calls;
  };
  // Each step is compared with the one before it, because handleStateChange stores the new bits.
  // For example, the fifth state has no video, but neither had the fourth with its big video
  // muted, so only the sub stream is announced.
  const Step steps[] = {
      {kAudioAndBig | AVUserInfo::kAudioMuted, {"audio:bob,0"}},
      {kAudioAndBig, {"audio:bob,1"}},
      // Big video gone while the small one stays: video is still there.
      {AVUserInfo::kSmallVideo | AVUserInfo::kAudio, {}},
      {AVUserInfo::kSmallVideo | AVUserInfo::kAudio | AVUserInfo::kBigVideoMuted, {"video:bob,0"}},
      {AVUserInfo::kAudio | AVUserInfo::kSubVideo, {"sub:bob,1"}},
      {AVUserInfo::kAudio | AVUserInfo::kSubVideo | AVUserInfo::kSubVideoMuted, {"sub:bob,0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    Changes(Member("bob", kBob, step.state));
    EXPECT_EQ(delegate_->Calls(), step.calls);
    EXPECT_EQ(User("bob")->videoState, step.state);
    delegate_->Clear();
  }
  // The video change restarted the module's statistics and switched its
  // reports off.
  EXPECT_EQ(Count("render:5001.enableReport:0"), 1u);
}

TEST_F(QumoEngineMembersTest, ADelegateWithoutTheCallbackGetsNoneOfItsSideEffects) {
  auto audioOnly = std::make_shared<AudioOnlyDelegate>();
  engine_->setDelegate(audioOnly);
  // In mode 2 video is announced without a key frame, so its absence below is due to the delegate
  // alone.
  engine_->syncRun([](QumoEngine& e) { e.setRecvMode(2); });
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig));
  // Video goes and the sub stream comes, neither of which this delegate answers; the audio stays
  // as it was.
  Changes(Member("bob", kBob, AVUserInfo::kAudio | AVUserInfo::kSubVideo));
  Changes(Member("bob", kBob, AVUserInfo::kAudioMuted | AVUserInfo::kAudio));
  EXPECT_EQ(audioOnly->Calls(), (std::vector<std::string>{"audio:bob,1", "audio:bob,0"}));
  // The reset and the report switch sit inside the block for a delegate that answers video, so
  // they do not happen either.
  EXPECT_TRUE(Matching("render:5001.enableReport").empty());
  EXPECT_TRUE(Matching("render:5001.resetPeriodStatistics").empty());
  // The stored bits follow all the same.
  EXPECT_EQ(User("bob")->videoState, AVUserInfo::kAudioMuted | AVUserInfo::kAudio);
}

// onAVUserListChange drops its report while the engine is in no room; onWholeUserListChange has no
// such check and needs no record.
TEST_F(QumoEngineMembersTest, OutsideARoomListChangesAreIgnoredWhileWholeListCallbacksArrive) {
  // The facade knows the engine before any entry.
  engine_->syncRun([](QumoEngine& e) { e.initNetwork(1, "alice", "sig"); });
  Raise([](QumoNetworkListener& l) {
    l.onAVUserListChange({Member("bob", kBob, kAudioAndBig)}, {}, {});
    // The last argument is dave's exit reason, which comes back as the 4 in
    // "onRemoteUserLeaveRoom:dave,4".
    l.onWholeUserListChange({Member("bob", kBob, 0), Member("carol", 5002, 0)}, {Member("dave", 5003, 0, 4)});
  });
  EXPECT_EQ(User("bob"), nullptr);
  EXPECT_TRUE(Matching("render:").empty());
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onRemoteUserEnterRoom:bob", "onRemoteUserEnterRoom:carol",
                                                          "onRemoteUserLeaveRoom:dave,4"}));
}

// The streams reported gone are read from the exit report itself, so the report below repeats
// bob's state bits together with the exit reason 3.
TEST_F(QumoEngineMembersTest, ExitReportsEachAvailableStreamGoneThenTheExitAndDropsTheRecord) {
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig | AVUserInfo::kSubVideo));
  // Bob's video is announced and counted here, which lets the second entry at the end show that
  // the count was dropped.
  FirstKeyFrame(kBob);
  delegate_->Clear();
  calls_->Clear();

  Raise([](QumoNetworkListener& l) {
    l.onAVUserListChange({}, {Member("bob", kBob, kAudioAndBig | AVUserInfo::kSubVideo, 3)}, {});
  });
  EXPECT_EQ(delegate_->Calls(),
            (std::vector<std::string>{"audio:bob,0", "video:bob,0", "sub:bob,0", "onUserExit:bob,3"}));
  EXPECT_EQ(User("bob"), nullptr);
  EXPECT_EQ(Count("render:5001.stop"), 1u);
  // The member's key-frame count went with it: entering again waits for a
  // new first key frame.
  delegate_->Clear();
  Enters(Member("bob", kBob, kAudioAndBig));
  // No "video:bob,1" follows: a count left from before would have let it through at once.
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onUserEnter:bob", "audio:bob,1"}));
}

// Writes each frame as text, and keeps the address of its data so that a test can tell a passed-on
// buffer from a copy.
class RemoteFrames : public QumoImplementing<RemoteFrames, QumoAudioFrameDelegate> {
 public:
  void onRemoteUserAudioFrame(std::shared_ptr<const QumoAudioFrame> frame, const std::string& userId) override {
    seen.push_back(userId + " " + std::to_string(frame->sampleRate) + "/" + std::to_string(frame->channels) + "@" +
                   std::to_string(frame->timestamp) + " " + std::to_string(frame->data.size()) + "B");
    bytes.push_back(frame->data.data());
  }
  std::vector<std::string> seen;
  std::vector<const uint8_t*> bytes;
};

// The member's main module hands its played audio to the member's record,
// which passes it on, uncopied, under the member's user id. A record made
// again on re-entry takes the module over; a member gone hears nothing.
TEST_F(QumoEngineMembersTest, AMembersPlayedAudioReachesTheFrameDelegateUnderItsUserId) {
  EnterRoom();
  auto frames = std::make_shared<RemoteFrames>();
  engine_->setAudioFrameDelegate(frames);
  Settle(*engine_);
  Enters(Member("bob", kBob, kAudioAndBig));
  // The test holds the module itself, so it can still play into it once the member has gone.
  auto render = std::dynamic_pointer_cast<FakeRemoteRender>(User("bob")->render());
  ASSERT_NE(render, nullptr);
  // 960 bytes, each of value 3; the size shows up as "960B" in the frame's text.
  auto block = std::make_shared<std::vector<uint8_t>>(960, 3);
  EXPECT_TRUE(render->PlayAudio(block, 40));

  Enters(Member("bob", kBob, kAudioAndBig));
  ASSERT_EQ(User("bob")->render(), render);
  // The second timestamp, 50, tells this block from the first. It has to arrive once, through the
  // new record.
  EXPECT_TRUE(render->PlayAudio(block, 50));
  EXPECT_EQ(frames->seen, (std::vector<std::string>{"bob 48000/2@40 960B", "bob 48000/2@50 960B"}));
  // The same address twice: both frames point into the test's own block.
  EXPECT_EQ(frames->bytes, (std::vector<const uint8_t*>{block->data(), block->data()}));

  Raise([](QumoNetworkListener& l) { l.onAVUserListChange({}, {Member("bob", kBob, kAudioAndBig)}, {}); });
  // The module is still alive, but no record takes its audio any more.
  EXPECT_FALSE(render->PlayAudio(block, 60));
  EXPECT_EQ(frames->seen.size(), 2u);
}

// Leaving has to clear the room-wide mute as well as the records, or members met after the next
// entry would start muted.
TEST_F(QumoEngineMembersTest, LeavingTheRoomStopsEveryMemberAndForgetsTheRemoteMutes) {
  EnterRoom();
  Enters(Member("bob", kBob, kAudioAndBig));
  engine_->muteAllRemoteAudio(true);
  Settle(*engine_);
  EXPECT_EQ(engine_->remoteAudioMute(), QumoUserInfo::kMuted);
  // Muting everyone reaches a member who is already in the room, as a cancel of his audio stream
  // (1).
  EXPECT_EQ(Count("net.CancelDownStream:5001,1,1"), 1u);
  calls_->Clear();

  engine_->exitRoom();
  Settle(*engine_);
  // The main module, and the sub module that never had a stream to play.
  EXPECT_EQ(Count("render:5001.stop"), 1u);
  // The id is empty because onAVMemberEnter gives the tiny id to the main module only.
  EXPECT_EQ(Count("render:.stop"), 1u);
  EXPECT_TRUE(engine_->roomInfo().allUsers().empty());
  EXPECT_EQ(engine_->remoteAudioMute(), QumoUserInfo::kMuteNotSet);
}

// Key frames are counted by tiny id and may come before the record does; removing the record drops
// the count.
TEST(QumoRoomInfoTest, KeyFrameCountsAndTinyIdLookupsFollowTheRecords) {
  QumoRoomInfo info;
  EXPECT_FALSE(info.hasRecvFirstIFrame(kBob));
  // Returns the count with this frame included, so 1 marks the first one, which is what
  // onRecvFirstVideo goes by.
  EXPECT_EQ(info.recvFirstIFrame(kBob), 1);
  EXPECT_EQ(info.recvFirstIFrame(kBob), 2);
  EXPECT_TRUE(info.hasRecvFirstIFrame(kBob));

  info.addUser(std::make_shared<QumoUserInfo>("bob", kBob), "bob");
  // A null user is not stored, so the users listed next are bob alone.
  info.addUser(nullptr, "carol");
  EXPECT_EQ(info.allUserIds(), (std::vector<std::string>{"bob"}));
  info.removeUserForId("bob");
  // The two frames were counted before bob had a record, yet removing him clears them, since the
  // record carries the same tiny id.
  EXPECT_FALSE(info.hasRecvFirstIFrame(kBob));
  EXPECT_EQ(info.userForId("bob"), nullptr);
}

}  // namespace qumo_engine_members_test
}  // namespace zomirel::api
