#include "basic/thread/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel {
namespace periodic_timer_test {

// The loop runs on the fake clock: the test moves time in 10 ms steps and
// lets the loop catch up after each, so every run is seen at its exact time.
class PeriodicTimerTest : public ::testing::Test {
 protected:
  PeriodicTimerTest() : loop_(MessageLoop::Create("TimerLoop")), start_(clock_.MonotonicMs()) {
    mirel::monitor::ResetForTesting();
  }
  ~PeriodicTimerTest() override {
    loop_.reset();  // its runs touch the members below
    mirel::monitor::ResetForTesting();
  }

  int64_t Now() const { return clock_.MonotonicMs() - start_; }

  // Moves time on until `until` ms after the start.
  void DriveTo(int64_t until) {
    while (Now() < until) {
      clock_.AdvanceMs(10);
      // Twice: a run that posts a run due at once has that one done too.
      ASSERT_TRUE(test::SyncLoop(*loop_));
      ASSERT_TRUE(test::SyncLoop(*loop_));
    }
  }

  // A callback that records when it ran and then takes `cost(run)` ms.
  std::function<void()> Recorder(std::function<int64_t(size_t)> cost = nullptr) {
    return [this, cost] {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(Now());
      if (cost) clock_.AdvanceMs(cost(runs_.size()));
    };
  }

  std::vector<int64_t> Runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

  test::FakeClock clock_;
  std::shared_ptr<MessageLoop> loop_;
  const int64_t start_;
  std::mutex mutex_;
  std::vector<int64_t> runs_;
};

TEST_F(PeriodicTimerTest, KeepsItsRateWhateverTheCallbackCosts) {
  struct Case {
    const char* name;
    std::function<int64_t(size_t)> cost;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"30 ms every run", [](size_t) { return 30; },
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      // Later than whole intervals: the runs planned for 200 and 300 follow
      // at once, none is skipped, and the next is back on the plan.
      {"first run 250 ms", [](size_t run) { return run == 1 ? 250 : 0; },
       {100, 350, 350, 400, 500, 600, 700, 800, 900, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = MessageLoop::Create("RateLoop");
    loop_ = loop;
    runs_.clear();
    const int64_t offset = Now();
    auto timer = PeriodicTimer::Create(loop);
    timer->Start(100, Recorder(c.cost));
    DriveTo(offset + 1000);
    timer->Stop();
    std::vector<int64_t> runs = Runs();
    for (int64_t& run : runs) run -= offset;
    EXPECT_EQ(runs, c.expected);
  }
}

TEST_F(PeriodicTimerTest, StartWithoutIntervalOrCallbackIsIgnored) {
  auto timer = PeriodicTimer::Create(loop_);
  timer->Start(0, Recorder());
  timer->Start(-100, Recorder());
  timer->Start(100, nullptr);
  DriveTo(300);
  EXPECT_TRUE(Runs().empty());

  timer->Start(100, Recorder());
  std::atomic<int> other{0};
  timer->Start(0, [&] { ++other; });  // changes nothing: the first chain goes on
  DriveTo(600);
  EXPECT_EQ(Runs(), (std::vector<int64_t>{400, 500, 600}));
  EXPECT_EQ(other.load(), 0);
}

TEST_F(PeriodicTimerTest, StopThenStartMakesExactlyOneChain) {
  auto timer = PeriodicTimer::Create(loop_);
  timer->Start(100, Recorder());
  DriveTo(150);
  timer->Stop();
  timer->Start(100, Recorder());
  DriveTo(500);
  EXPECT_EQ(Runs(), (std::vector<int64_t>{100, 250, 350, 450}));

  timer->Stop();
  DriveTo(800);
  EXPECT_EQ(Runs().size(), 4u);
}

TEST_F(PeriodicTimerTest, RestartFromTheCallbackKeepsOneSchedule) {
  auto timer = PeriodicTimer::Create(loop_);
  PeriodicTimer* raw = timer.get();
  std::function<void()> callback;
  callback = [this, raw, &callback] {
    const size_t run = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(Now());
      return runs_.size();
    }();
    if (run == 2) {
      raw->Start(100, callback);
      clock_.AdvanceMs(30);  // and the callback is slow after restarting
    }
  };
  timer->Start(100, callback);
  DriveTo(560);
  EXPECT_EQ(Runs(), (std::vector<int64_t>{100, 200, 300, 400, 500}));
  timer->Stop();
}

TEST_F(PeriodicTimerTest, PendingRunKeepsTheTimerUntilTheLoopGoes) {
  auto timer = PeriodicTimer::Create(loop_);
  std::weak_ptr<PeriodicTimer> weak = timer;
  timer->Start(100, Recorder());
  timer.reset();
  DriveTo(300);
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_FALSE(weak.expired());
  loop_.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zomirel
