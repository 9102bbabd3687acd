/*
 * Tests how the engine reacts to reports from the network core, raised through a fake network on
 * an engine that is in a room with one member, bob. The fakes write each call they receive into a
 * shared log, and the tests compare that log with the calls expected from render modules, capture
 * modules and the core. Errors take another way: they reach a recording delegate through the main
 * queue. SetUp clears the log last, so a test sees only what its own reports caused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/QumoNetwork/ZoVideoConfig.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_stream_callbacks_test {

using testkit::CallLog;
using testkit::FakeRemoteRender;

constexpr uint64_t kBob = 5001;

class Errors : public QumoImplementing<Errors, QumoCloudDelegate> {
 public:
  // Code and message are kept as one text, such as "-3402 refused", so a test can compare the
  // whole list in order.
  void onError(int32_t code, const std::string& msg, const void*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::to_string(code) + " " + msg);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

class QumoEngineStreamCallbacksTest : public test::TestWithHome {
 protected:
  // Bob is in the room, publishing audio and both camera streams; his main
  // module shows the big stream.
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(errors_);
    ASSERT_TRUE(room_.Enter());
    ASSERT_TRUE(room_.Enters(
        testkit::Member("bob", kBob, AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo | AVUserInfo::kAudio)));
    ASSERT_NE(room_.User("bob"), nullptr);
    // The module's type is fixed at 2 before each test. The switch to 3 counts as a change only
    // because of this, and a key frame request carries the 2 to the core.
    engine_->queue()->Sync([this] { room_.User("bob")->render()->setStreamType(2); });
    calls_->Clear();
  }
  // Null if bob's module is not the kit's fake. The pointer does not keep the module alive, so use
  // it only while he still has it.
  FakeRemoteRender* Render() { return dynamic_cast<FakeRemoteRender*>(room_.User("bob")->render().get()); }
  std::vector<std::string> RenderCalls() { return room_.Matching("render:5001."); }

  std::shared_ptr<Errors> errors_ = std::make_shared<Errors>();
  testkit::EngineInRoom room_;
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
  const std::shared_ptr<CallLog>& calls_ = room_.calls;
};

// A refused sub stream, type 7, is reported directly from the callback, while the other types
// first go through asyncRun. Holding the engine queue shows the difference.
TEST_F(QumoEngineStreamCallbacksTest, AFailedSubStreamRequestIsReportedWithoutTheEngineQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine_->asyncRun([released](QumoEngine&) { released.wait(); });
  // Other tests read their results right after room_.Raise without settling. With the engine queue
  // held, the report goes in through the network itself and the loop below waits for the outcome.
  ASSERT_TRUE(room_.network->Raise([](QumoNetworkListener& l) { l.onRequestDownStream(-3401, "no sub", kBob, 7); }));
  const bool reported = testkit::WaitUntil([this] {
    // Delegate calls wait on the main queue, so each try has to drain it before looking.
    platform::DispatchQueue::DrainMainQueue();
    return !errors_->Seen().empty();
  });
  // Must come before Settle, which waits for the engine queue. The result is checked only after
  // the release, so a failure does not leave the queue blocked.
  release.set_value();
  testkit::Settle(*engine_);
  EXPECT_TRUE(reported) << "the engine queue was held the whole time";
  EXPECT_EQ(errors_->Seen(), (std::vector<std::string>{"-3401 no sub"}));
}

TEST_F(QumoEngineStreamCallbacksTest, SwitchingToTheSmallStreamRestartsTheModuleOnce) {
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(0, "", kBob, 3); }));
  // The order matters: the video stops under the old type, then the type changes, then it starts
  // under the new one.
  EXPECT_EQ(RenderCalls(), (std::vector<std::string>{"render:5001.stopVideo", "render:5001.setStreamType:3",
                                                     "render:5001.startVideo"}));
  calls_->Clear();
  // The module already has type 3, so the callback returns before stopping anything.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(0, "", kBob, 3); }));
  EXPECT_TRUE(RenderCalls().empty()) << "already showing it";
  // Type 1 returns before the types are compared. Otherwise 1 against 3 would look like a switch
  // and restart the video.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(0, "", kBob, 1); }));
  EXPECT_TRUE(RenderCalls().empty()) << "audio leaves the video alone";
  EXPECT_TRUE(errors_->Seen().empty());
}

TEST_F(QumoEngineStreamCallbacksTest, AModuleTheRequestCreatesTakesTheTypeWithoutARestart) {
  // Without a module the callback creates one and gives it type 3 at once. The later comparison
  // then finds equal types, so nothing is stopped or started.
  engine_->queue()->Sync([this] { room_.User("bob")->setRender(nullptr); });
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(0, "", kBob, 3); }));
  auto render = room_.User("bob")->render();
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->streamType(), 3);
  EXPECT_EQ(room_.Count("render:5001.stopVideo"), 0u);
  EXPECT_EQ(room_.Count("render:5001.startVideo"), 0u);
}

TEST_F(QumoEngineStreamCallbacksTest, FailuresAndUnknownMembers) {
  // A failure is reported and ends the callback before the member is looked up, so bob's module is
  // not touched.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(-3402, "refused", kBob, 2); }));
  // No member has the number 9999, so the callback ends without an error and without creating a
  // module.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onRequestDownStream(0, "", 9999, 3); }));
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onNotify(kBob, 2, -3403, "decode broke"); }));
  // Code 0 is news and not a failure. It goes to the local dashboard log, as the member is
  // unknown, and the delegate hears nothing.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onNotify(9999, 2, 0, "just news"); }));
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onAddUpStream(-3404, "no share", 7); }));
  // A refused up stream reaches the delegate only for type 7. This one has type 2 and is just
  // logged, so -3405 is missing from the list below.
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onAddUpStream(-3405, "no cam", 2); }));
  EXPECT_EQ(errors_->Seen(), (std::vector<std::string>{"-3402 refused", "-3403 decode broke", "-3404 no share"}));
  EXPECT_TRUE(RenderCalls().empty());
}

TEST_F(QumoEngineStreamCallbacksTest, StallThresholdGoesToMainModulesOnly) {
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onVideoBlockThresholdChanged(800); }));
  const auto all = calls_->Calls();
  // Counts the call across all modules in the log, so a second module receiving the threshold
  // would fail the test even if bob's count were right.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& call) { return call.ends_with(".setVideoBlockThreshold:800"); }),
            1);
  EXPECT_EQ(room_.Count("render:5001.setVideoBlockThreshold:800"), 1u);
}

TEST_F(QumoEngineStreamCallbacksTest, EachConnectionChangeStartsTheMembersStallFiguresOver) {
  const std::function<void(QumoNetworkListener&)> reports[] = {
      [](QumoNetworkListener& l) { l.onConnectionLost(); },
      [](QumoNetworkListener& l) { l.onTryToReconnect(); },
      [](QumoNetworkListener& l) { l.onConnectionRecovery(); },
  };
  size_t expected = 0;
  for (const auto& report : reports) {
    ASSERT_TRUE(room_.Raise(report));
    // The log is not cleared between reports, so the count has to climb 1, 2, 3.
    EXPECT_EQ(room_.Count("render:5001.resetPeriodFeelingStatistics"), ++expected);
  }
}

TEST_F(QumoEngineStreamCallbacksTest, AKeyFrameRequestOfAModuleGoesToTheCore) {
  Render()->RequestKeyFrame("5001");
  testkit::Settle(*engine_);
  // The module names itself by text. The engine parses "5001" into a number and passes it on with
  // the module's stream type, 2.
  EXPECT_EQ(room_.Matching("net.RequestKeyFrame"), (std::vector<std::string>{"net.RequestKeyFrame:5001,2"}));
}

TEST_F(QumoEngineStreamCallbacksTest, TheRoomsQualityDecisionsReachTheModulesOfTheStreamTheyConcern) {
  // Returns only the capture modules' quality and reference-picture calls, then empties the log,
  // so each reading covers what happened since the one before.
  auto qosCalls = [this] {
    std::vector<std::string> calls;
    for (const auto& call : calls_->StartingWith("capture")) {
      if (call.find("Qos") != std::string::npos || call.find("RPS") != std::string::npos) calls.push_back(call);
    }
    calls_->Clear();
    return calls;
  };
  // Pairs a decision's stream type with the calls it should cause. The text lists fps, gop,
  // bitrate, total bitrate, size and stream type, in the order the fields are filled below.
  struct Case {
    int32_t streamType;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {2, {"capture2.setVideoQos:15,2,500,900,640x360,2", "capture2.enableNearestRPS:1"}},
      // The camera module acts on the small stream itself; no reference
      // choice for it.
      {3, {"capture2.setVideoQos:15,2,500,900,640x360,3"}},
      // The sub stream is the sub-stream module's (and the shared screen's).
      {7, {"capture2.setVideoQos:15,2,500,900,640x360,7", "capture7.setVideoQos:15,2,500,900,640x360,7"}},
  };
  for (const Case& c : cases) {
    VideoQosPara qos;
    qos.fps = 15;
    qos.video_gop = 2;
    qos.bitrate = 500;
    qos.total_bitrate = 900;
    qos.width = 640;
    qos.height = 360;
    // Set for all three types, yet only type 2 may turn it into an enableNearestRPS call.
    qos.rps_nearest_mode = 1;
    qos.stream_type = c.streamType;
    calls_->Clear();
    ASSERT_TRUE(room_.Raise([&](QumoNetworkListener& l) { l.onVideoQosChange(qos); }));
    EXPECT_EQ(qosCalls(), c.calls) << c.streamType;
  }

  AudioQosPara audio;
  audio.frame_len = 20;
  audio.enc_bitrate = 48;
  audio.fec = 25;
  ASSERT_TRUE(room_.Raise([&](QumoNetworkListener& l) {
    // Both reports are raised in one go, and the log must show the audio call before the IDR one.
    l.onAudioQosChange(audio);
    l.onIdrFpsChanged(3);
  }));
  EXPECT_EQ(qosCalls(), (std::vector<std::string>{"capture2.setAudioQos:20,48,25", "capture2.setVideoQosWithIDRFps:3"}));

  // A reference-picture decision for the camera stream is one switch of the
  // camera module; one for the small stream changes nothing.
  ZoVideoConfig small;
  small.stream_type = 3;
  small.rps_enabled = true;
  ZoVideoConfig big = small;
  big.stream_type = 2;
  ASSERT_TRUE(room_.Raise([&](QumoNetworkListener& l) {
    // The small stream goes first. If it caused a switch as well, two calls would be found instead
    // of one.
    l.onVideoConfigChanged(small);
    l.onVideoConfigChanged(big);
  }));
  const auto rps = qosCalls();
  ASSERT_EQ(rps.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks the call's
  // name and leaves its argument open.
  EXPECT_EQ(rps[0].rfind("capture2.setEnableRPS:", 0), 0u);
}

}  // namespace qumo_engine_stream_callbacks_test
}  // namespace zomirel::api
