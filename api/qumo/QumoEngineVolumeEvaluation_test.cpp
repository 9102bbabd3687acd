/*
 * Drives voice-volume reporting on a fake clock, from the interval asked for to the lines a
 * delegate receives. Microphone and playout levels come from a source the tests set, members'
 * levels from fake renders; a tick carries them through the engine to the delegate, which keeps
 * each callback as text. The clock moves only in Step, so the number of ticks follows from the
 * interval. Requests are queued on the engine, which is why Run follows them before results are
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/ZoCAudioVolumeEvaluator.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "qumo/QumoStatistics.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_volume_evaluation_test {

using testkit::CallLog;
using testkit::FakeRemoteRender;
using testkit::Member;
using testkit::Settle;

constexpr uint32_t kAudioAndBig = AVUserInfo::kBigVideo | AVUserInfo::kAudio;

// The levels are atomic so that the test can set them while the evaluator reads them during a
// tick. A level stays until it is set again.
class FixedLevels : public ZoIVolumeLevelSource {
 public:
  void EnableAudioVolumeEvaluation(bool, int32_t) override {}
  int32_t GetCaptureVolumeLevel() override { return capture; }
  int32_t GetPlayoutVolumeLevel() override { return playout; }
  std::atomic<int32_t> capture{0};
  std::atomic<int32_t> playout{0};
};

// Each onUserVoiceVolume as "<user>=<volume> ... |<total>", the local user
// as "me".
class VolumeDelegate : public QumoImplementing<VolumeDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onUserVoiceVolume(const std::vector<std::shared_ptr<const QumoVolumeInfo>>& userVolumes,
                         int64_t totalVolume) override {
    // Keeps the order of delivery: a microphone at 12, bob at 40 and a total of 55 become "me=12
    // bob=40 |55". An empty list with total 0 leaves "|0".
    std::string line;
    for (const auto& info : userVolumes) {
      line += (info->userId.empty() ? "me" : info->userId) + "=" + std::to_string(info->volume) + " ";
    }
    Add(line + "|" + std::to_string(totalVolume));
  }
};

class QumoEngineVolumeEvaluationTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate_);
    room_.engine->asyncRun([this](QumoEngine& engine) { engine.volumeEvaluator()->setLevelSource(levels_); });
    Settle(*engine_);
  }
  // A timer started from a queued block fires behind the first settle's
  // own block, and its delivery needs a second.
  void Run() {
    Settle(*engine_);
    Settle(*engine_);
  }
  void Step(int64_t ms) {
    clock_.AdvanceMs(ms);
    Run();
  }
  // A failed assertion in here leaves only this helper; the calling test goes on.
  void SetLevel(const std::string& userId, uint32_t level) {
    auto user = room_.User(userId);
    ASSERT_NE(user, nullptr);
    auto* render = dynamic_cast<FakeRemoteRender*>(user->render().get());
    ASSERT_NE(render, nullptr);
    render->volume_level = level;
  }
  // The mic test uses the same timer, so true does not prove that volumes are being reported.
  bool Evaluating() const { return engine_->volumeEvaluator()->isTimerRunning(); }

  // Declared first: it outlives the engine's timers.
  test::FakeClock clock_;
  testkit::EngineInRoom room_;
  // A reference into room_, which therefore has to be declared before it.
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
  std::shared_ptr<FixedLevels> levels_ = std::make_shared<FixedLevels>();
  std::shared_ptr<VolumeDelegate> delegate_ = std::make_shared<VolumeDelegate>();
};

TEST_F(QumoEngineVolumeEvaluationTest, AShortIntervalOutsideARoomIsRaisedAndWaitsForTheEntry) {
  // 20 is below the minimum and is stored as 100. Outside a room the request stores the interval
  // and starts the device watcher, but leaves the evaluator stopped.
  engine_->enableAudioVolumeEvaluation(20);
  Run();
  EXPECT_EQ(engine_->volumeCallbackIntervalMs(), 100u);
  EXPECT_FALSE(Evaluating());
  EXPECT_TRUE(engine_->isCheckingAudioDevices()) << "asking for volumes starts the device watcher";
  EXPECT_TRUE(delegate_->Calls().empty());

  ASSERT_TRUE(room_.Enter());
  EXPECT_TRUE(Evaluating());
  EXPECT_EQ(engine_->volumeEvaluator()->interval(), 100);
  EXPECT_EQ(delegate_->Calls().size(), 1u) << "the first tick comes with the entry";
  Step(100);
  EXPECT_EQ(delegate_->Calls().size(), 2u);
}

TEST_F(QumoEngineVolumeEvaluationTest, LocalAudioStartsTheIntervalAlreadyAskedFor) {
  // No room is entered, so the request alone would not start the timer; local audio does. 500 is
  // above the minimum and is kept.
  engine_->enableAudioVolumeEvaluation(500);
  engine_->startLocalAudio();
  Run();
  EXPECT_TRUE(Evaluating());
  EXPECT_EQ(engine_->volumeEvaluator()->interval(), 500);
}

TEST_F(QumoEngineVolumeEvaluationTest, VolumesLeaveOutSilentUsersAndAnEmptyListIsStillSent) {
  ASSERT_TRUE(room_.Enter());
  ASSERT_TRUE(room_.Enters(Member("bob", 5001, kAudioAndBig)));
  ASSERT_TRUE(room_.Enters(Member("carol", 5002, kAudioAndBig)));
  engine_->enableAudioVolumeEvaluation(300);
  Run();
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"|0"})) << "nobody speaks: an empty list";

  struct Case {
    int32_t mic;
    uint32_t bob;
    int32_t playout;
    std::string delivered;
  };
  // The local user comes first, then the members whose level is not 0. Carol is given no level, so
  // she is missing throughout, and in the last case bob's 0 removes him too. The total is the
  // playout level as read, not a sum: 12 and 40 still report 55.
  const Case cases[] = {
      {0, 40, 55, "bob=40 |55"},
      {12, 40, 55, "me=12 bob=40 |55"},
      {12, 0, 9, "me=12 |9"},
  };
  for (const auto& c : cases) {
    levels_->capture = c.mic;
    levels_->playout = c.playout;
    SetLevel("bob", c.bob);
    delegate_->Clear();
    Step(300);
    EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{c.delivered}));
  }
}

TEST_F(QumoEngineVolumeEvaluationTest, ZeroStopsTheEvaluationButNotARunningMicTest) {
  ASSERT_TRUE(room_.Enter());
  engine_->enableAudioVolumeEvaluation(300);
  auto micTicks = std::make_shared<std::atomic<int>>(0);
  engine_->asyncRun([micTicks](QumoEngine& engine) {
    engine.volumeEvaluator()->startMicTestOnTimer([micTicks](int64_t) { ++*micTicks; });
  });
  Run();
  engine_->enableAudioVolumeEvaluation(0);
  Run();
  delegate_->Clear();
  // Read after settling, so ticks caused by the requests above are already counted and the step
  // adds just one.
  const int before = *micTicks;
  Step(300);
  EXPECT_TRUE(delegate_->Calls().empty());
  EXPECT_EQ(*micTicks, before + 1) << "the test keeps the timer";
  EXPECT_EQ(engine_->volumeCallbackIntervalMs(), 0u);
  EXPECT_FALSE(engine_->isCheckingAudioDevices());
}

TEST_F(QumoEngineVolumeEvaluationTest, TheNextRoomReportsNoVolumesUntilAskedAgain) {
  ASSERT_TRUE(room_.Enter());
  engine_->enableAudioVolumeEvaluation(300);
  Run();
  ASSERT_TRUE(Evaluating());
  engine_->exitRoom();
  Run();
  EXPECT_FALSE(Evaluating());
  EXPECT_EQ(engine_->volumeCallbackIntervalMs(), 0u);

  ASSERT_TRUE(room_.Enter());
  // The interval left at 0 is below the minimum, so entering the room starts nothing. At the old
  // 300 ms, the 900 ms step would have covered three ticks.
  delegate_->Clear();
  Step(900);
  EXPECT_FALSE(Evaluating());
  EXPECT_TRUE(delegate_->Calls().empty());
}

}  // namespace qumo_engine_volume_evaluation_test
}  // namespace zomirel::api
