/*
 * Drives an engine that sits in a room with one remote member, bob, and checks what its remote
 * view, stream choice, volume, mute and render calls lead to. The calls take effect on the
 * engine's queues, so a test usually lets them finish with Settle before it looks. It then
 * compares exact text entries from the shared call log: "net." entries for streams requested or
 * cancelled, and "render:5001." entries for what reached bob's render module. An entry such as
 * net.RequestDownStream:5001,2,1 carries the member's number, the stream type and a flag, so both
 * the order and the flag of a request are part of what is checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/View.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_remote_view_test {

using testkit::CallLog;
using testkit::FakeRemoteRender;
using testkit::Settle;

// Bob's number. The log prefixes and the event recorder key spell it out as the text 5001, so
// changing it here means changing those strings too.
constexpr uint64_t kBob = 5001;

// Keeps the first parameter of every 4015 event it hears: the tests expect 1 when a view starts
// and 0 when it stops. The mutex lets events be recorded on one thread while the test reads them
// on another.
class ViewEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (msg.eventId() == 4015) rendering_.push_back(msg.param1());
  }
  // Hands out a copy made under the lock, so the caller compares a list that later events cannot
  // change.
  std::vector<uint32_t> Rendering() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendering_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> rendering_;
};

class QumoEngineRemoteViewTest : public test::TestWithHome {
 protected:
  // Bob is in the room, publishing audio and both camera streams.
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may rely on an
    // engine, an entered room and a record for bob.
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(room_.Enter());
    ASSERT_TRUE(room_.Enters(
        testkit::Member("bob", kBob, AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo | AVUserInfo::kAudio)));
    ASSERT_NE(User(), nullptr);
    // Entering may log calls of its own; they are dropped here because the tests compare whole
    // lists, not just the presence of an entry.
    calls_->Clear();
  }

  std::shared_ptr<QumoUserInfo> User(const std::string& userId = "bob") { return room_.User(userId); }
  // Dereferences User() unchecked, so bob must still have a record. The result is null when his
  // render is missing or is not the fake one.
  FakeRemoteRender* Render() { return dynamic_cast<FakeRemoteRender*>(User()->render().get()); }
  std::vector<std::string> Matching(const std::string& prefix) { return room_.Matching(prefix); }
  // Each call makes a separate view, which lets the tests tell views apart by pointer.
  static std::shared_ptr<platform::View> NewView() {
    return platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 64, 36);
  }

  testkit::EngineInRoom room_;
  // These two are references into room_, so they follow whatever it holds at the time and must
  // stay declared after it.
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
  const std::shared_ptr<CallLog>& calls_ = room_.calls;
};

TEST_F(QumoEngineRemoteViewTest, TheSameViewTwiceIsIgnoredAndRequestsNothing) {
  auto events = std::make_shared<ViewEvents>();
  // Registered before the first start, because the single event expected below is raised while
  // that start is carried out.
  ZoCEventRecorder::GetInstance().AddEventListener("5001", events);
  test::LogCapture log;
  auto view = NewView();
  engine_->startRemoteView("bob", view);
  engine_->startRemoteView("bob", view);
  Settle(*engine_);
  // The recorder is reached through GetInstance and not owned by the test, so the listener is
  // taken off again, but only after Settle has let the events arrive.
  ZoCEventRecorder::GetInstance().RemoveEventListener("5001", events);

  EXPECT_EQ(Matching("net."), (std::vector<std::string>{"net.RequestDownStream:5001,2,1"}));
  EXPECT_TRUE(log.Contains("startRemoteRenderInternal return. ignore duplicated calls on view:"));
  ASSERT_NE(Render(), nullptr);
  EXPECT_EQ(Render()->view(), view);
  // One 1 for two starts: the ignored second call raises no event either.
  EXPECT_EQ(events->Rendering(), (std::vector<uint32_t>{1}));
}

// Asking for a member's stream opens that stream's quality record for the
// report (the time it was asked for starts its figures).
TEST_F(QumoEngineRemoteViewTest, RequestingAStreamOpensItsQualityRecord) {
  constexpr uint64_t kCarol = 5773;
  constexpr uint32_t kCarolStreams = AVUserInfo::kBigVideo | AVUserInfo::kSubVideo | AVUserInfo::kAudio;
  auto* key_points = ZoCKeyPointReportModule::getInstance();
  // As the room core does when the member enters.
  key_points->addRemoteUser("carol", kCarol, kCarolStreams, false);
  // Reads the report body afresh on each call and lists carol's records as "identifier:stream
  // type", for example "carol:2". With no body, or no record under her number, the list is empty.
  auto records = [key_points] {
    std::vector<std::string> found;
    if (auto body = key_points->CopyBodyForTesting()) {
      for (const auto& q : body->quality_statistics()) {
        if (q.user_info().tinyid() == kCarol) {
          found.push_back(q.user_info().identifier() + ":" + std::to_string(q.stream_type()));
        }
      }
    }
    return found;
  };
  ASSERT_TRUE(room_.Enters(testkit::Member("carol", kCarol, kCarolStreams)));
  // The baseline: entering alone opens no record, so the two found later must come from the view
  // requests.
  EXPECT_TRUE(records().empty());
  engine_->startRemoteView("carol", NewView());
  engine_->startRemoteSubStreamView("carol", NewView());
  Settle(*engine_);
  EXPECT_EQ(Matching("net.RequestDownStream:5773"),
            (std::vector<std::string>{"net.RequestDownStream:5773,2,1", "net.RequestDownStream:5773,7,1"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"carol:2", "carol:7"}));
  // Takes carol out of the report module again, which is reached through getInstance and not made
  // by this test.
  key_points->removeRemoteUser(kCarol);
}

// Waits with Sync on the engine queue instead of Settle: after Settle the view is already
// attached, so the state in between could not be seen.
TEST_F(QumoEngineRemoteViewTest, ViewsAreAttachedOnTheMainQueueWithoutTheEngineWaitingForIt) {
  auto view = NewView();
  engine_->startRemoteView("bob", view);
  // The engine queue is through while the main queue has not run: the
  // stream is asked for, the view is not attached yet.
  engine_->queue()->Sync([] {});
  EXPECT_EQ(Matching("net."), (std::vector<std::string>{"net.RequestDownStream:5001,2,1"}));
  EXPECT_EQ(Render()->view(), nullptr);
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(Render()->view(), view);
}

TEST_F(QumoEngineRemoteViewTest, AStreamTheApplicationMutedIsCancelledNotRequested) {
  // The mute states are written straight into the record, so no mute call adds entries of its own
  // to the log.
  User()->mainVideoMuted = QumoUserInfo::kMuted;
  User()->subVideoMuted = QumoUserInfo::kMuted;
  engine_->startRemoteView("bob", NewView());
  engine_->startRemoteSubStreamView("bob", NewView());
  Settle(*engine_);
  // Starting a view on a muted stream still talks to the network, but as a cancel with flag 0, for
  // the big stream (2) and the sub stream (7) alike.
  EXPECT_EQ(Matching("net."),
            (std::vector<std::string>{"net.CancelDownStream:5001,2,0", "net.CancelDownStream:5001,7,0"}));
}

// The quality report times a picture from the request that expects it: the
// view's request (made with the request-time flag) marks the member's stream;
// the choice of the small stream that follows (made without it) does not.
TEST_F(QumoEngineRemoteViewTest, TheViewsRequestIsMarkedForTheQualityReportButTheStreamChoiceIsNot) {
  auto* key_points = ZoCKeyPointReportModule::getInstance();
  key_points->addRemoteUser("bob", kBob, 0, false);
  engine_->startRemoteView("bob", QumoVideoStreamTypeSmall, NewView());
  Settle(*engine_);
  key_points->removeRemoteUser(kBob);
  // Both requests are checked first, so a missing mark for stream 3 below cannot simply mean that
  // it was never asked for.
  ASSERT_EQ(Matching("net."),
            (std::vector<std::string>{"net.RequestDownStream:5001,2,1", "net.RequestDownStream:5001,3,0"}));
  std::vector<uint32_t> marked;
  if (auto body = key_points->CopyBodyForTesting()) {
    for (const auto& quality : body->quality_statistics()) {
      if (quality.user_info().tinyid() == kBob) marked.push_back(quality.stream_type());
    }
  }
  // Two requests went out, 2 with flag 1 and 3 with flag 0; only the first leaves a record. The
  // record is still in the body although bob was removed from the module before the copy.
  EXPECT_EQ(marked, (std::vector<uint32_t>{2}));
}

TEST_F(QumoEngineRemoteViewTest, StoppingTheViewKeepsTheMembersAudio) {
  auto events = std::make_shared<ViewEvents>();
  engine_->startRemoteView("bob", NewView());
  Settle(*engine_);
  // Clearing the log and adding the listener only now leaves the traces of the start out, so the
  // lists below hold the effects of the stop alone.
  calls_->Clear();
  ZoCEventRecorder::GetInstance().AddEventListener("5001", events);
  engine_->stopRemoteView("bob");
  Settle(*engine_);
  ZoCEventRecorder::GetInstance().RemoveEventListener("5001", events);

  // Both main streams, big (2) and small (3), are cancelled whichever was shown. There is no entry
  // for audio (1), and the render module keeps playing although its view is gone.
  EXPECT_EQ(Matching("net."),
            (std::vector<std::string>{"net.CancelDownStream:5001,2,0", "net.CancelDownStream:5001,3,0"}));
  EXPECT_EQ(Matching("render:5001."), (std::vector<std::string>{"render:5001.removeRender"}));
  ASSERT_NE(User(), nullptr);
  EXPECT_FALSE(User()->startsRenderMainStream);
  EXPECT_TRUE(Render()->isPlaying());
  EXPECT_EQ(events->Rendering(), (std::vector<uint32_t>{0}));
}

TEST_F(QumoEngineRemoteViewTest, ViewWithTheSmallStreamStartsTheMainViewThenSelectsTheSmallStream) {
  engine_->startRemoteView("bob", QumoVideoStreamTypeSmall, NewView());
  Settle(*engine_);
  // The order counts: the view first asks for the big stream with flag 1, and the small stream is
  // then selected by a second request with flag 0.
  EXPECT_EQ(Matching("net."),
            (std::vector<std::string>{"net.RequestDownStream:5001,2,1", "net.RequestDownStream:5001,3,0"}));
  EXPECT_EQ(User()->streamType, 3);
}

TEST_F(QumoEngineRemoteViewTest, UpdatingTheViewMovesThePictureAndRequestsNothing) {
  auto first = NewView();
  auto second = NewView();
  engine_->startRemoteView("bob", first);
  Settle(*engine_);
  calls_->Clear();
  test::LogCapture log;
  // This view is already attached, so the call returns early and must add nothing to the log.
  engine_->updateRemoteView(first, QumoVideoStreamTypeBig, "bob");
  Settle(*engine_);
  EXPECT_TRUE(log.Contains("updateRemoteView return. ignore duplicated calls on view:"));
  engine_->updateRemoteView(second, QumoVideoStreamTypeBig, "bob");
  Settle(*engine_);
  // The log covers both updates. The one removeRender and the one renderToView therefore belong to
  // the second view, and neither call asked the network for anything.
  EXPECT_TRUE(Matching("net.").empty());
  EXPECT_EQ(Matching("render:5001."),
            (std::vector<std::string>{"render:5001.removeRender", "render:5001.renderToView:0"}));
  EXPECT_EQ(Render()->view(), second);
  EXPECT_EQ(User()->mainView(), second);
}

// Hears a member's first frames.
class FirstFrames : public QumoImplementing<FirstFrames, QumoCloudDelegate>, public CallLog {
 public:
  void onFirstAudioFrame(const std::string& userId) override { Add("onFirstAudioFrame:" + userId); }
};

TEST_F(QumoEngineRemoteViewTest, AMembersModuleEventsReachTheApplication) {
  auto delegate = std::make_shared<FirstFrames>();
  engine_->setDelegate(delegate);
  Settle(*engine_);
  ASSERT_NE(Render(), nullptr);
  // Plays the part of bob's module: event 2026 raised there has to come out as onFirstAudioFrame
  // with his user id "bob", not with his number.
  ASSERT_TRUE(Render()->Notify(2026, ZoEventParams{})) << "the engine listens to the member's module";
  Settle(*engine_);
  EXPECT_EQ(delegate->Calls(), (std::vector<std::string>{"onFirstAudioFrame:bob"}));
}

TEST_F(QumoEngineRemoteViewTest, StreamTypeChoiceRequestsOnceWithTheFlagOff) {
  struct Step {
    int64_t publicType;
    std::vector<std::string> calls;
  };
  // The steps build on each other, since each starts from the type the one before selected. Small
  // asks for 3 and small again asks for nothing; sub then asks for 2, after which big is silent
  // because 2 is already chosen.
  const Step steps[] = {
      {QumoVideoStreamTypeSmall, {"net.RequestDownStream:5001,3,0"}},
      {QumoVideoStreamTypeSmall, {}},
      // The sub stream is no main-stream choice: it means the big one.
      {QumoVideoStreamTypeSub, {"net.RequestDownStream:5001,2,0"}},
      {QumoVideoStreamTypeBig, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.publicType);
    calls_->Clear();
    engine_->setRemoteVideoStreamType("bob", step.publicType);
    Settle(*engine_);
    EXPECT_EQ(Matching("net."), step.calls);
  }
  // A member not in the room is not remembered.
  engine_->setRemoteVideoStreamType("carol", QumoVideoStreamTypeSmall);
  Settle(*engine_);
  EXPECT_EQ(User("carol"), nullptr);
}

TEST_F(QumoEngineRemoteViewTest, RemoteVolumeIsNeverNegativeAndHasNoUpperBound) {
  // Only the lower end is limited: -5 is raised to 0, while 500 is passed on as it is.
  for (const auto& [given, applied] : {std::pair{-5, "0"}, std::pair{500, "500"}, std::pair{0, "0"}}) {
    calls_->Clear();
    engine_->setRemoteAudioVolume("bob", given);
    Settle(*engine_);
    EXPECT_EQ(Matching("render:5001.setVolume"),
              (std::vector<std::string>{std::string("render:5001.setVolume:") + applied}));
  }
  // Nobody to give it to: nothing is made.
  engine_->setRemoteAudioVolume("carol", 50);
  Settle(*engine_);
  EXPECT_EQ(User("carol"), nullptr);
}

TEST_F(QumoEngineRemoteViewTest, RemoteAudioMuteReachesTheNetworkOnlyForMembersInTheRoom) {
  engine_->muteRemoteAudio("bob", true);
  engine_->muteRemoteAudio("carol", true);
  engine_->muteRemoteAudio("", true);
  Settle(*engine_);
  // Of the three calls only bob's reaches the network. Carol is not in the room, yet she gets a
  // record that remembers the mute and has no render module; the empty id gets no record.
  EXPECT_EQ(Matching("net."), (std::vector<std::string>{"net.CancelDownStream:5001,1,1"}));
  EXPECT_EQ(User()->audioMuted, QumoUserInfo::kMuted);
  ASSERT_NE(User("carol"), nullptr);
  EXPECT_EQ(User("carol")->audioMuted, QumoUserInfo::kMuted);
  EXPECT_EQ(User("carol")->render(), nullptr);
  EXPECT_EQ(User(""), nullptr);

  calls_->Clear();
  engine_->muteAllRemoteAudio(false);
  Settle(*engine_);
  // Every record, also the one kept for carol's entry.
  EXPECT_EQ(User()->audioMuted, QumoUserInfo::kUnmuted);
  EXPECT_EQ(User("carol")->audioMuted, QumoUserInfo::kUnmuted);
  // The request is the counterpart of bob's earlier cancel and carries the same flag 1.
  EXPECT_EQ(Matching("net.RequestDownStream:5001,1,1").size(), 1u);
}

TEST_F(QumoEngineRemoteViewTest, RenderSettingsGoToTheStreamsModuleAndFillModeMakesARecord) {
  QumoRenderParams params;
  params.fillMode = 1;
  params.rotation = 2;
  params.mirrorType = 2;
  engine_->setRemoteRenderParams("bob", QumoVideoStreamTypeBig, params);
  engine_->setRemoteViewRotation("dave", 1);
  engine_->setRemoteViewFillMode("erin", 1);
  Settle(*engine_);
  // Fill mode 1 and rotation 2 arrive unchanged, whereas mirror type 2 arrives as enableMirror:0.
  EXPECT_EQ(Matching("render:5001."), (std::vector<std::string>{"render:5001.setRenderMode:1",
                                                                "render:5001.setRotation:2",
                                                                "render:5001.enableMirror:0"}));
  // Neither dave nor erin is in the room: a rotation alone makes no record, but a fill mode makes
  // one together with its render module.
  EXPECT_EQ(User("dave"), nullptr);
  ASSERT_NE(User("erin"), nullptr);
  EXPECT_NE(User("erin")->render(), nullptr);
}

}  // namespace qumo_engine_remote_view_test
}  // namespace zomirel::api
