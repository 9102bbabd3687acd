/*
 * Drives the evaluator with a fake clock and fake levels on a real serial queue. Two logs carry
 * the evidence: switches_ records when measurement goes on or off, ticks_ records what the
 * callbacks received. Each test changes the evaluator through OnQueue, moves time with Advance and
 * then compares the logs.
 */
#include "api/qumo/ZoCAudioVolumeEvaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"

namespace zomirel::api {
namespace zoc_audio_volume_evaluator_test {

using testkit::CallLog;

// Levels the test sets; each switch of the measurement is recorded as
// "on:<ms>" or "off".
class FakeLevels : public ZoIVolumeLevelSource {
 public:
  explicit FakeLevels(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void EnableAudioVolumeEvaluation(bool enable, int32_t interval_ms) override {
    log_->Add(enable ? "on:" + std::to_string(interval_ms) : "off");
  }
  int32_t GetCaptureVolumeLevel() override { return capture; }
  int32_t GetPlayoutVolumeLevel() override { return playout; }
  // Atomic because the test body sets the levels outside the queue on which the ticks read them.
  std::atomic<int32_t> capture{0};
  std::atomic<int32_t> playout{0};

 private:
  std::shared_ptr<CallLog> log_;
};

class ZoCAudioVolumeEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(queue_, nullptr);
    evaluator_ = std::make_shared<ZoCAudioVolumeEvaluator>(queue_, levels_);
  }
  void TearDown() override {
    // Dropped on the queue so that the destructor, which cancels the timer, keeps to the
    // evaluator's queue rule. After a test that has already reset the pointer this does nothing.
    OnQueue([this] { evaluator_.reset(); });
  }
  // Evaluator calls belong on its queue. Ticks due before a block run
  // before it, so a second block lets a timer the first one started fire
  // its tick at once.
  void OnQueue(const std::function<void()>& work) {
    queue_->Sync(work);
    queue_->Sync([] {});
  }
  void Advance(int64_t ms) {
    clock_.AdvanceMs(ms);
    // Moving the clock only makes ticks due; the empty blocks wait until they have run, so the
    // logs can be compared right after.
    OnQueue([] {});
  }
  ZoCAudioVolumeEvaluator::LevelCallback Record(const std::string& name) {
    // The log is captured as a shared pointer, not through the fixture, so a callback stays valid
    // on its own.
    return [log = ticks_, name](int64_t level) { log->Add(name + ":" + std::to_string(level)); };
  }
  ZoCAudioVolumeEvaluator::EvaluationCallback RecordEvaluation() {
    return [log = ticks_](int64_t capture, int64_t playout) {
      log->Add("eval:" + std::to_string(capture) + "," + std::to_string(playout));
    };
  }

  test::FakeClock clock_;
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial("VolumeEvaluatorTest");
  std::shared_ptr<CallLog> switches_ = std::make_shared<CallLog>();
  std::shared_ptr<CallLog> ticks_ = std::make_shared<CallLog>();
  // Built from switches_, which therefore has to be declared above it.
  std::shared_ptr<FakeLevels> levels_ = std::make_shared<FakeLevels>(switches_);
  std::shared_ptr<ZoCAudioVolumeEvaluator> evaluator_;
};

TEST_F(ZoCAudioVolumeEvaluatorTest, AMicTestAloneTicksAtOnceThenEvery300Ms) {
  levels_->capture = 12;
  OnQueue([this] { evaluator_->startMicTestOnTimer(Record("mic")); });
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300"}));
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"mic:12"})) << "the first tick does not wait a period";
  // 299 ms is one short of the default period of 300, so the next single millisecond has to bring
  // the second tick.
  Advance(299);
  EXPECT_EQ(ticks_->Calls().size(), 1u);
  Advance(1);
  EXPECT_EQ(ticks_->Calls().size(), 2u);

  OnQueue([this] { evaluator_->stopMicTest(); });
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300", "off"}));
  EXPECT_FALSE(evaluator_->isTimerRunning());
  // Three whole periods without a tick show that the timer is gone and not merely late.
  Advance(900);
  EXPECT_EQ(ticks_->Calls().size(), 2u);
}

TEST_F(ZoCAudioVolumeEvaluatorTest, EachLevelGoesToItsConsumers) {
  levels_->capture = 40;
  levels_->playout = 70;
  OnQueue([this] {
    evaluator_->startMicTestOnTimer(Record("mic"));
    evaluator_->startSpeakerTestOnTimer(Record("speaker"));
    // 300 equals the interval already running, so this joins the existing timer instead of
    // restarting it.
    evaluator_->startVolumeEvaluation(300, RecordEvaluation());
  });
  // Discards the ticks made during the start, leaving just the one from the next period to
  // compare.
  ticks_->Clear();
  Advance(300);
  // The evaluation comes first although it was started last: the order is fixed in onVolumeTimer,
  // not by the starts.
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"eval:40,70", "mic:40", "speaker:70"}));
  // 1 for evaluation, 2 for the microphone test and 4 for the speaker test add up to 7.
  EXPECT_EQ(evaluator_->enableFlag(), 7);
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300"})) << "one timer, one measurement";
}

TEST_F(ZoCAudioVolumeEvaluatorTest, ANewEvaluationIntervalRestartsTheTimerForTheTestsToo) {
  OnQueue([this] { evaluator_->startSpeakerTestOnTimer(Record("speaker")); });
  ticks_->Clear();
  OnQueue([this] { evaluator_->startVolumeEvaluation(1000, RecordEvaluation()); });
  // The restart shows up as a full off and on, since cancelling the old timer also ends its
  // measurement.
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300", "off", "on:1000"}));
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"eval:0,0", "speaker:0"})) << "the new timer fires at once";
  Advance(300);
  EXPECT_EQ(ticks_->Calls().size(), 2u) << "the old period is gone";
  // 300 and 700 make up the new period of 1000 ms; that one tick adds two entries, one for each
  // consumer, to the two already logged.
  Advance(700);
  EXPECT_EQ(ticks_->Calls().size(), 4u);

  // The evaluation stops; the test keeps the interval it chose.
  OnQueue([this] { evaluator_->stopVolumeEvaluation(); });
  EXPECT_TRUE(evaluator_->isTimerRunning());
  EXPECT_EQ(evaluator_->interval(), 1000);
  ticks_->Clear();
  Advance(1000);
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"speaker:0"}));
}

TEST_F(ZoCAudioVolumeEvaluatorTest, TheSameIntervalKeepsTheRunningTimer) {
  OnQueue([this] { evaluator_->startMicTestOnTimer(Record("mic")); });
  Advance(200);
  ticks_->Clear();
  OnQueue([this] { evaluator_->startVolumeEvaluation(300, RecordEvaluation()); });
  EXPECT_TRUE(ticks_->Calls().empty()) << "no restart, so no tick at once";
  // 200 ms had passed before the evaluation joined, so the beat of the first timer falls after 100
  // more; a restarted timer would have needed 300.
  Advance(100);
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"eval:0,0", "mic:0"})) << "still on the first timer's beat";
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300"}));
}

TEST_F(ZoCAudioVolumeEvaluatorTest, AConsumerMayStopItselfFromItsOwnTick) {
  OnQueue([this] {
    // Reads its own capture after the stop, which a callback destroyed
    // while it runs would no longer have.
    evaluator_->startMicTestOnTimer([this, ticks = ticks_](int64_t) {
      // Stopping here clears the stored callback and releases the timer while its own tick is
      // still running.
      evaluator_->stopMicTest();
      ticks->Add("mic");
    });
  });
  EXPECT_EQ(ticks_->Calls(), (std::vector<std::string>{"mic"}));
  EXPECT_FALSE(evaluator_->isTimerRunning());
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300", "off"}));
}

TEST_F(ZoCAudioVolumeEvaluatorTest, GoingAwaySwitchesMeasurementOffAndTicksNoMore) {
  OnQueue([this] { evaluator_->startSpeakerTestOnTimer(Record("speaker")); });
  ticks_->Clear();
  OnQueue([this] { evaluator_.reset(); });
  EXPECT_EQ(switches_->Calls(), (std::vector<std::string>{"on:300", "off"}));
  // Two periods of the cancelled timer, enough for a leftover tick to show.
  Advance(600);
  EXPECT_TRUE(ticks_->Calls().empty());
}

}  // namespace zoc_audio_volume_evaluator_test
}  // namespace zomirel::api
