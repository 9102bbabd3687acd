/*
 * Runs real loopers and checks from the test thread what their loop threads did: naming, order,
 * timing, cancelling, stopping, work counting and dispatchers leaving. A test posts closures that
 * write to its own locals, waits on an EventCounter or a round trip through the loop, and only
 * then reads those locals; the wait is what orders the two threads. Timing tests install the fake
 * clock before they start a looper, then move it by hand to just before a due time and onto it.
 * Loopers from the fixture are stopped in TearDown, while tests about stopping or destruction own
 * theirs.
 */
#include "basic/thread/ZoCIOLooper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EventCounter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace zo_cio_looper_test {

using test::EventCounter;
using test::FakeClock;
using test::LogCapture;
using test::RunOnLooper;
using test::SyncLooper;
using namespace std::chrono_literals;

// Both ends are non-blocking, so a handler can read until the pipe is empty without holding up the
// loop thread. The destructor closes them, so a dispatcher on r() has to be out of service before
// the pipe leaves scope.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK)); }
  ~Pipe() {
    for (int fd : fds) close(fd);
  }
  int r() const { return fds[0]; }
  void Put() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
};

// Drains a descriptor it does not own whenever it is readable.
class FdDispatcher : public ZoCIOEventDispatcher {
 public:
  explicit FdDispatcher(int fd) : fd_(fd) { AddEventFlag(kZoIOEventRead, false); }
  void HandleReadEvent() override {
    // The loop ends when read answers -1 on the empty pipe, or 0 at its end, so one call takes all
    // waiting bytes, 16 at a time. Notifying after the drain means that a test which saw the count
    // also knows the bytes are gone.
    char buffer[16];
    while (read(fd_, buffer, sizeof(buffer)) > 0) {
    }
    reads.Notify();
  }
  void HandleWriteEvent() override {}
  void HandleError(int32_t) override {}
  void HandleEof() override {}
  int64_t GetFd() override { return fd_; }

  EventCounter reads;

 private:
  int fd_;
};

// Every test stops its loopers before the clock it may have installed goes.
class LooperTest : public ::testing::Test {
 protected:
  std::shared_ptr<IOLooper> Started(const char* name, bool io_mode = true) {
    return loopers_.Start(name, io_mode);
  }
  // The test body's locals are already gone here. A repeating task that still refers to them must
  // not fall due any more, which holds while the fake clock stands still.
  void TearDown() override { loopers_.StopAll(); }

  // Members are destroyed in reverse order: loopers_ goes first, then the clock, and the log
  // capture last.
  LogCapture logs_;
  // A test's fake clock lives here: the loopers read it until TearDown stops them.
  std::optional<FakeClock> clock_;
  test::StartedLoopers loopers_;
};

// The first name has 13 bytes and fits. The second has 20, so the kernel keeps "DataReportTCPCh",
// its first 15, while name() still answers it whole.
TEST_F(LooperTest, ThreadCarriesTheLoopersNameAndTheKernelKeepsFifteenBytes) {
  struct Case {
    const char* name;
    const char* kernel_name;
  } const cases[] = {
      {"QumoNetThread", "QumoNetThread"},
      {"DataReportTCPChannel", "DataReportTCPCh"},
  };
  for (const Case& c : cases) {
    auto looper = Started(c.name);
    std::string seen;
    std::shared_ptr<IOLooper> current;
    bool on_thread = false;
    // These three calls answer for the thread that makes them, so they have to be made inside a
    // task. The same questions from the test thread get false and null below.
    ASSERT_TRUE(RunOnLooper(*looper, [&] {
      seen = platform::CurrentThreadName();
      current = IOLooperManager::GetCurrent();
      on_thread = looper->IsCurrentThread();
    }));
    EXPECT_EQ(c.kernel_name, seen);
    EXPECT_EQ(c.name, looper->name());
    EXPECT_EQ(looper, current);
    EXPECT_TRUE(on_thread);
    EXPECT_FALSE(looper->IsCurrentThread());
    EXPECT_TRUE(logs_.Has(kZoLogInfo, std::string("IOLooper: looper start work|name:") + c.name));
  }
  EXPECT_EQ(nullptr, IOLooperManager::GetCurrent());
}

TEST_F(LooperTest, UnnamedLooperIsNamedAfterItsThreadHandle) {
  // The cast gives both elements one type; a bare nullptr beside a string literal would leave the
  // list's type undeducible.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    auto looper = Started(name);
    std::string kernel_name;
    ASSERT_TRUE(RunOnLooper(*looper, [&] { kernel_name = platform::CurrentThreadName(); }));
    const std::string full = looper->name();
    EXPECT_TRUE(std::regex_match(full, std::regex("IOLooper_0x[0-9a-f]+"))) << full;
    // "IOLooper_0x" takes 11 of the 15 bytes, so at most four digits of the handle reach the
    // kernel name.
    EXPECT_EQ(full.substr(0, 15), kernel_name);
  }
}

TEST_F(LooperTest, PostTaskAlwaysQueuesWhileRunOrPostTaskRunsInlineOnTheLoop) {
  auto looper = Started("QumoWorkThread", false);
  std::vector<std::string> order;
  EventCounter posted_ran;
  std::thread::id loop_id, run_or_post_id;
  // The outer task occupies the loop while it posts, so "posted" can start only after the outer
  // task returns. RunOrPostTask finds itself on the loop thread and runs its closure before it
  // returns, which puts "inline" between the two "after" entries.
  ASSERT_TRUE(RunOnLooper(*looper, [&] {
    loop_id = std::this_thread::get_id();
    looper->PostTask(ZOC_FROM_HERE, [&] {
      order.push_back("posted");
      posted_ran.Notify();
    });
    order.push_back("after PostTask");
    looper->RunOrPostTask(ZOC_FROM_HERE, [&] { order.push_back("inline"); });
    order.push_back("after RunOrPostTask");
  }));
  // RunOnLooper waits for its own task only; "posted" is queued behind that one and needs a wait
  // of its own before order is read.
  ASSERT_TRUE(posted_ran.WaitFor(1));
  EXPECT_EQ((std::vector<std::string>{"after PostTask", "inline", "after RunOrPostTask", "posted"}),
            order);

  // From another thread it goes to the loop thread.
  EventCounter ran;
  looper->RunOrPostTask(ZOC_FROM_HERE, [&] {
    run_or_post_id = std::this_thread::get_id();
    ran.Notify();
  });
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_EQ(loop_id, run_or_post_id);
}

TEST_F(LooperTest, TasksRunInPostingOrder) {
  auto looper = Started("QumoUpThread", false);
  std::vector<int> seen;
  for (int i = 0; i < 200; ++i) looper->PostTask(ZOC_FROM_HERE, [&seen, i] { seen.push_back(i); });
  // The vector has no lock: only the loop thread writes it, and the test reads it after a round
  // trip queued behind all 200 tasks.
  ASSERT_TRUE(SyncLooper(*looper));
  ASSERT_EQ(200u, seen.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(i, seen[i]);
}

TEST_F(LooperTest, PeriodIdsStartAtOneAndEqualDueTimesRunInPostingOrder) {
  // Installed before the looper starts, so that the loop and the posts reckon with the same clock.
  // It stands still during the three posts, which gives them all the same due time.
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  std::vector<std::string> order;
  EventCounter runs;
  std::vector<int32_t> ids;
  for (const char* name : {"a", "b", "c"}) {
    ids.push_back(looper->PostPeriodTask(
        ZOC_FROM_HERE, 50,
        [&order, &runs, name] {
          // name is captured by value because it is the loop variable and has gone by the time the
          // task runs.
          order.push_back(name);
          runs.Notify();
        },
        false));
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), ids);

  // At 49 ms nothing is due, and the round trip shows that the loop has looked. One more
  // millisecond makes all three due together, so only their posting order can decide between them.
  clock.AdvanceMs(49);
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_TRUE(order.empty());
  clock.AdvanceMs(1);
  ASSERT_TRUE(runs.WaitFor(3));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), order);
}

// Runs stay on multiples of the period counted from the post. The first starts at 10 and ends at
// 35; 20 and 30 have passed, so the next is 40, not 45 (the end plus a period) and not two runs at
// once to catch up. After that it goes on at 50.
TEST_F(LooperTest, SlowRepeatingTaskSkipsMissedRunsAndKeepsItsPhase) {
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  const int64_t t0 = clock.MonotonicMs();
  std::vector<int64_t> run_times;
  EventCounter runs;
  looper->PostPeriodTask(
      ZOC_FROM_HERE, 10,
      [&] {
        run_times.push_back(clock.MonotonicMs() - t0);
        // The first run takes 25 ms: the runs due at 20 and 30 are missed.
        if (run_times.size() == 1) clock.AdvanceMs(25);
        runs.Notify();
      },
      true);
  // The loop puts a repeating task back after its run, reading the clock:
  // move the clock only once that is done.
  auto RunsThenSync = [&](int64_t n) { return runs.WaitFor(n) && SyncLooper(*looper); };

  clock.SetMonotonicMs(t0 + 10);
  ASSERT_TRUE(RunsThenSync(1));
  // One millisecond short of the next planned run: a run made up for 20 or 30 would show here as a
  // second count.
  clock.SetMonotonicMs(t0 + 39);
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ(1, runs.count());
  clock.SetMonotonicMs(t0 + 40);
  ASSERT_TRUE(RunsThenSync(2));
  clock.SetMonotonicMs(t0 + 50);
  ASSERT_TRUE(RunsThenSync(3));
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ((std::vector<int64_t>{10, 40, 50}), run_times);
}

// A period of zero or less is taken as 10 ms. The 500 case must be silent at 499 and run at 500;
// the cases 0 and -20 must be silent at 9 and run at 10.
TEST_F(LooperTest, OneTimeTaskRunsOnceAfterItsPeriodOrTenMsForNone) {
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  struct Case {
    int32_t period_ms;
    int64_t due_ms;
  } const cases[] = {{500, 500}, {0, 10}, {-20, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_ms);
    // The closure refers to this counter, so the single run has to be over before the iteration
    // ends; the wait below sees to that.
    EventCounter runs;
    const int64_t t0 = clock.MonotonicMs();
    looper->PostPeriodTask(ZOC_FROM_HERE, c.period_ms, [&] { runs.Notify(); }, false);
    clock.SetMonotonicMs(t0 + c.due_ms - 1);
    ASSERT_TRUE(SyncLooper(*looper));
    EXPECT_EQ(0, runs.count());
    clock.SetMonotonicMs(t0 + c.due_ms);
    ASSERT_TRUE(runs.WaitFor(1));
    // Ten more periods pass, 5000 ms in the first case, and the loop gets two round trips in which
    // a task wrongly kept would run again.
    clock.AdvanceMs(10 * c.due_ms);
    ASSERT_TRUE(SyncLooper(*looper));
    ASSERT_TRUE(SyncLooper(*looper));
    EXPECT_EQ(1, runs.count());
  }
}

// The count in the warning is the list's length before the new task goes in. The eleventh post
// finds 10 and is silent; the twelfth finds 11, hence "11>10". The period of 100 seconds keeps
// tasks from falling due and leaving the list meanwhile.
TEST_F(LooperTest, TwelfthPeriodTaskWarnsAboutTheListLength) {
  auto looper = Started("QumoNetThread");
  const std::string warning = "IOLooper: period task list count:11>10";
  for (int i = 0; i < 11; ++i) looper->PostPeriodTask(ZOC_FROM_HERE, 100000, [] {}, false);
  EXPECT_EQ(0, logs_.CountPrefix(kZoLogWarning, "IOLooper: period task list count:"));
  looper->PostPeriodTask(ZOC_FROM_HERE, 100000, [] {}, false);
  EXPECT_EQ(1, logs_.Count(kZoLogWarning, warning));
}

// Each way of cancelling a repeating task leaves it with the runs it had.
TEST_F(LooperTest, CancelledRepeatingTaskDoesNotRunAgain) {
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  enum class Way { kOwnId, kCurrent, kRepostThenOwnId, kRepostThenCurrent, kOtherThreadWhileRunning };
  for (Way way : {Way::kOwnId, Way::kCurrent, Way::kRepostThenOwnId, Way::kRepostThenCurrent,
                  Way::kOtherThreadWhileRunning}) {
    SCOPED_TRACE(static_cast<int>(way));
    EventCounter runs, entered;
    std::promise<void> release;
    // A std::function needs a closure that can be copied, and a plain future can only be moved, so
    // the task takes a shared one.
    std::shared_future<void> released = release.get_future().share();
    // Captured by reference because the id is known only once the post has returned. The task
    // cannot read it too early: the clock does not move until the assignment is done.
    int32_t id = 0;
    bool cancelled_inside = false;
    id = looper->PostPeriodTask(
        ZOC_FROM_HERE, 10,
        [&, released] {
          switch (way) {
            case Way::kOwnId:
              cancelled_inside = looper->CancelPeriodTask(id);
              break;
            case Way::kCurrent:
              cancelled_inside = looper->CancelCurrentPeriodTask();
              break;
            case Way::kRepostThenOwnId:
              // Reposting asks for another run while this one is still in progress; the cancel
              // that follows has to undo that request as well as the task's own repetition.
              looper->PostCurrentPeriodTask(10, true);
              cancelled_inside = looper->CancelPeriodTask(id);
              break;
            case Way::kRepostThenCurrent:
              looper->PostCurrentPeriodTask(10, true);
              cancelled_inside = looper->CancelCurrentPeriodTask();
              break;
            case Way::kOtherThreadWhileRunning:
              // Holds the task in the middle of its run until the test thread has cancelled it.
              // The cancel's answer is checked over there, so the flag is just set to pass the
              // common check.
              entered.Notify();
              released.wait();
              cancelled_inside = true;
              break;
          }
          runs.Notify();
        },
        true);
    clock.AdvanceMs(10);
    if (way == Way::kOtherThreadWhileRunning) {
      ASSERT_TRUE(entered.WaitFor(1));
      EXPECT_TRUE(looper->CancelPeriodTask(id));
      release.set_value();
    }
    ASSERT_TRUE(runs.WaitFor(1));
    EXPECT_TRUE(cancelled_inside);
    // Three more periods, each with a round trip, so that a record left in the list would come due
    // and be counted.
    for (int i = 0; i < 3; ++i) {
      clock.AdvanceMs(10);
      ASSERT_TRUE(SyncLooper(*looper));
    }
    EXPECT_EQ(1, runs.count());
    // Nothing is left under this id, neither running nor waiting, so a second cancel finds
    // nothing.
    EXPECT_FALSE(looper->CancelPeriodTask(id));
  }
  EXPECT_TRUE(logs_.Has(kZoLogDebug, "IOLooper: cancel period task|id:current"));
  EXPECT_TRUE(logs_.Has(kZoLogDebug, "IOLooper: cancel period task|id:1"));
}

TEST_F(LooperTest, CancellingAWaitingTaskRemovesIt) {
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  EventCounter runs;
  const int32_t id = looper->PostPeriodTask(ZOC_FROM_HERE, 10, [&] { runs.Notify(); }, true);
  EXPECT_TRUE(looper->CancelPeriodTask(id));
  EXPECT_FALSE(looper->CancelPeriodTask(id));
  // -1 is what a refused PostPeriodTask answers; passing it on to a cancel is harmless and answers
  // false.
  EXPECT_FALSE(looper->CancelPeriodTask(-1));
  clock.AdvanceMs(100);
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ(0, runs.count());
}

// The new period counts from the planned time of the current run: 10 + 30 gives 40, then 70. The
// silence at 39 also shows that the old period of 10 is gone, as it would have brought a run at
// 20.
TEST_F(LooperTest, RepostingTheCurrentPeriodTaskGivesItTheNewPeriodFromItsLastPlannedTime) {
  FakeClock& clock = clock_.emplace();
  auto looper = Started("QumoNetThread");
  const int64_t t0 = clock.MonotonicMs();
  std::vector<int64_t> run_times;
  EventCounter runs;
  looper->PostPeriodTask(
      ZOC_FROM_HERE, 10,
      [&] {
        run_times.push_back(clock.MonotonicMs() - t0);
        if (run_times.size() == 1) {
          EXPECT_TRUE(looper->PostCurrentPeriodTask(30, true));
        }
        runs.Notify();
      },
      true);
  // The loop puts a repeating task back after its run, reading the clock:
  // move the clock only once that is done.
  auto RunsThenSync = [&](int64_t n) { return runs.WaitFor(n) && SyncLooper(*looper); };
  clock.SetMonotonicMs(t0 + 10);
  ASSERT_TRUE(RunsThenSync(1));
  clock.SetMonotonicMs(t0 + 39);
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ(1, runs.count());
  clock.SetMonotonicMs(t0 + 40);
  ASSERT_TRUE(RunsThenSync(2));
  clock.SetMonotonicMs(t0 + 70);
  ASSERT_TRUE(RunsThenSync(3));
  ASSERT_TRUE(SyncLooper(*looper));
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ((std::vector<int64_t>{10, 40, 70}), run_times);
}

TEST_F(LooperTest, CurrentTaskOperations) {
  auto looper = Started("QumoWorkThread", false);

  // Elsewhere than the loop thread they answer false and log nothing.
  logs_.Clear();
  // The log was cleared just before, so the zero count below covers these three calls.
  EXPECT_FALSE(looper->PostCurrentTask());
  EXPECT_FALSE(looper->PostCurrentPeriodTask(10, true));
  EXPECT_FALSE(looper->CancelCurrentPeriodTask());
  EXPECT_EQ(0, logs_.CountPrefix(kZoLogError, "IOLooper:"));

  // A task that posts itself runs again, after the run in progress.
  EventCounter runs;
  int calls = 0;
  looper->PostTask(ZOC_FROM_HERE, [&] {
    // Calls one and two post the task again and the third does not, so three runs are expected.
    // The counter needs no lock, as only the loop thread touches it until the waits are over.
    if (++calls < 3) {
      EXPECT_TRUE(looper->PostCurrentTask());
    }
    runs.Notify();
  });
  ASSERT_TRUE(runs.WaitFor(3));
  ASSERT_TRUE(SyncLooper(*looper));
  EXPECT_EQ(3, calls);

  // With no task of the kind running, each refuses with its line.
  bool period_answer = true, cancel_answer = true;
  ASSERT_TRUE(RunOnLooper(*looper, [&] {
    period_answer = looper->PostCurrentPeriodTask(10, true);
    cancel_answer = looper->CancelCurrentPeriodTask();
  }));
  EXPECT_FALSE(period_answer);
  EXPECT_FALSE(cancel_answer);
  EXPECT_TRUE(logs_.Has(kZoLogError,
                        "IOLooper: PostCurrentPeriodTask is called when there has not running period task"));
  EXPECT_TRUE(logs_.Has(kZoLogError, "IOLooper: period task not exists|id:current|action:cancel"));
}

TEST_F(LooperTest, StopRefusesPostsAndAnswersFalseWhenNotRunning) {
  auto idle = std::make_shared<IOLooper>("QumoIdle", true);
  EXPECT_FALSE(idle->Stop());
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "IOLooper: Stop QumoIdle m_LoopRunning.load() false"));

  auto looper = std::make_shared<IOLooper>("QumoUpThread", false);
  ASSERT_TRUE(looper->Start());
  EXPECT_FALSE(looper->Start());
  EXPECT_TRUE(looper->Stop());
  EXPECT_FALSE(looper->IsRunning());
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "IOLooper: Stop QumoUpThread"));
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "IOLooper: looper end:QumoUpThread"));
  // Stop came from another thread and joined the loop, so the line of the detaching path must be
  // absent.
  EXPECT_FALSE(logs_.Has(kZoLogWarning, "IOLooper: looper detach name:QumoUpThread"));

  bool ran = false;
  // Names the line of the PostTask below, which ZOC_FROM_HERE records. The two statements must
  // stay on adjacent lines, or the expected log text no longer matches.
  const int line = __LINE__ + 1;
  looper->PostTask(ZOC_FROM_HERE, [&] { ran = true; });
  looper->RunOrPostTask(ZOC_FROM_HERE, [&] { ran = true; });
  EXPECT_EQ(-1, looper->PostPeriodTask(ZOC_FROM_HERE, 10, [&] { ran = true; }, true));
  EXPECT_TRUE(logs_.Has(kZoLogError, "IOLooper: PostTask after looper has been stop TestBody@ZoCIOLooper_test.cpp:" +
                                         std::to_string(line)));
  // Two posts were refused but only PostTask writes this line; RunOrPostTask drops its task
  // silently.
  EXPECT_EQ(1, logs_.CountPrefix(kZoLogError, "IOLooper: PostTask after looper has been stop"));
  EXPECT_TRUE(logs_.Has(kZoLogError, "IOLooper: PostPeriodTask after looper has been stop"));
  EXPECT_FALSE(looper->Stop());

  // An ended looper starts again and runs what is posted then.
  ASSERT_TRUE(looper->Start());
  EXPECT_TRUE(RunOnLooper(*looper, [] {}));
  EXPECT_TRUE(looper->Stop());
  // Also shows that the refused tasks were not kept for the second start.
  EXPECT_FALSE(ran);
}

TEST_F(LooperTest, StopOnTheLoopThreadDetachesAndTheThreadEndsOnItsOwn) {
  auto looper = std::make_shared<IOLooper>("QumoSelfStop", true);
  ASSERT_TRUE(looper->Start());
  bool answer = false;
  EventCounter done;
  looper->PostTask(ZOC_FROM_HERE, [&] {
    // A thread cannot join itself, so Stop answers here while the loop is still inside this very
    // task. That is why the test has to wait for the end separately.
    answer = looper->Stop();
    done.Notify();
  });
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(answer);
  // The detach line comes last before the end line: wait for the end.
  for (int i = 0; i < 1000 && !logs_.Has(kZoLogWarning, "IOLooper: looper end:QumoSelfStop"); ++i) {
    // At most 1000 rounds of 10 ms, about ten seconds, before the checks below fail.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "IOLooper: looper detach name:QumoSelfStop"));
  EXPECT_FALSE(looper->IsRunning());
}

TEST_F(LooperTest, StoppingLooperServesItsDispatchersUntilTheLastHasLeft) {
  auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
  ASSERT_TRUE(looper->Start());
  Pipe pipe;
  auto dispatcher = std::make_shared<FdDispatcher>(pipe.r());
  looper->AddIODispatcher(dispatcher);
  ASSERT_TRUE(SyncLooper(*looper));

  // Stop blocks until the dispatcher has left, so it needs a thread of its own while the test goes
  // on feeding the pipe.
  std::future<bool> stopped = std::async(std::launch::async, [&] { return looper->Stop(); });
  // The byte must arrive after the stop request, or the test would only show that a looper serves
  // its descriptors before it is stopped.
  for (int i = 0; i < 1000 && !logs_.Has(kZoLogWarning, "IOLooper: Stop QumoNetThread"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  pipe.Put();
  ASSERT_TRUE(dispatcher->reads.WaitFor(1));
  EXPECT_TRUE(looper->IsRunning());
  // A wait of zero only asks: the joining thread must still be blocked, because the dispatcher is
  // registered.
  EXPECT_NE(std::future_status::ready, stopped.wait_for(0ms));

  looper->RemoveIODispatcher(dispatcher, pipe.r());
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(10s));
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(looper->IsRunning());
}

TEST_F(LooperTest, WorkCountGrowsWithWhatTheLoopStartsAndNotWithItsWakeUps) {
  clock_.emplace();
  auto looper = Started("Counted");
  EXPECT_EQ(looper->WorkCount(), 0u);  // off the loop thread
  auto read = [&] {
    uint64_t count = 0;
    EXPECT_TRUE(RunOnLooper(*looper, [&] { count = looper->WorkCount(); }));
    return count;
  };
  // Each reading is a task, and each post wakes the loop: only the task counts.
  uint64_t last = read();
  for (int i = 0; i < 20; ++i) {
    const uint64_t now = read();
    EXPECT_EQ(now, last + 1);
    last = now;
  }
  looper->PostTask(ZOC_FROM_HERE, [] {});
  looper->PostTask(ZOC_FROM_HERE, [] {});
  // The two empty tasks and the reading itself make three.
  EXPECT_EQ(read(), last + 3);
  last += 3;

  // A period task counts when it falls due on the clock, not before.
  EventCounter ran;
  ASSERT_GT(looper->PostPeriodTask(ZOC_FROM_HERE, 10, [&ran] { ran.Notify(); }, false), 0);
  EXPECT_EQ(read(), last + 1);
  clock_->AdvanceMs(10);
  // Counted from last: the reading before the advance, the period task and this reading. That
  // first reading added just one, so posting a period task does not count in itself.
  EXPECT_EQ(read(), last + 3);
  EXPECT_EQ(ran.count(), 1);
  last += 3;

  // A descriptor event counts once it is handed to its dispatcher.
  Pipe pipe;
  auto dispatcher = std::make_shared<FdDispatcher>(pipe.r());
  looper->AddIODispatcher(dispatcher);
  // Taken after the registration, so that a task used for registering is not part of the
  // difference. What remains is one descriptor event and the next reading, which makes two.
  last = read();
  pipe.Put();
  ASSERT_TRUE(dispatcher->reads.WaitFor(1));
  EXPECT_EQ(read(), last + 2);
  // The dispatcher leaves, and the loop confirms it, before the end of the scope closes the pipe.
  looper->RemoveIODispatcher(dispatcher, pipe.r());
  ASSERT_TRUE(SyncLooper(*looper));
}

// A dispatcher that vanished without leaving holds neither its number nor the
// loop. Run in a child so that a loop that never ends fails the test.
TEST_F(LooperTest, VanishedDispatcherNeitherHoldsItsNumberNorTheLoop) {
  // Each failing step returns its own number from 1 to 5, so the exit code tells how far the child
  // got. A loop that waits for ever shows as timed_out after 20 seconds.
  test::ChildResult result = test::RunInChild(
      [] {
        Pipe pipe;
        auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
        if (!looper->Start()) return 1;
        auto first = std::make_shared<FdDispatcher>(pipe.r());
        looper->AddIODispatcher(first);
        if (!SyncLooper(*looper)) return 2;
        // The looper records its dispatchers by weak reference, so this destroys the dispatcher
        // while its descriptor number is still registered.
        first.reset();

        // As a new socket given the number of one destroyed without Close.
        auto second = std::make_shared<FdDispatcher>(pipe.r());
        looper->AddIODispatcher(second);
        if (!SyncLooper(*looper)) return 3;
        pipe.Put();
        // The byte has to reach the second dispatcher: the dead entry under the same number must
        // have given way to it.
        if (!second->reads.WaitFor(1)) return 4;
        // This one vanishes too. Stop can end only if the loop does not wait for a dispatcher that
        // can no longer leave.
        second.reset();

        return looper->Stop() ? 0 : 5;
      },
      20s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

TEST_F(LooperTest, TasksNeverRunAreDestroyedWithTheLooper) {
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  {
    auto looper = std::make_shared<IOLooper>("QumoNeverStarted", false);
    looper->PostTask(ZOC_FROM_HERE, [captured] {});
    looper->PostPeriodTask(ZOC_FROM_HERE, 10, [captured] {}, true);
    // From here on only the closures held by the looper keep the number alive, one queued and one
    // in the period list. Both must go with the looper for watch to expire.
    captured.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(LocationTest, ToStringDropsFoldersAndKeepsTwoHundredFiftyFiveCharacters) {
  // A Location keeps pointers only, so this string has to outlive the cases. Its 300 characters
  // fill the whole limit of 255, leaving no room for the file and line.
  const std::string long_name(300, 'f');
  struct Case {
    Location location;
    std::string text;
  } const cases[] = {
      {Location("Connect", "/work/main/basic/socket/asyn_socket_base.cpp", 120),
       "Connect@asyn_socket_base.cpp:120"},
      {Location("Run", "C:\\src\\thread\\looper.cpp", 7), "Run@looper.cpp:7"},
      {Location("Plain", "file.cpp", 1), "Plain@file.cpp:1"},
      {Location(), "Unknown@Unknown"},
      {Location(nullptr, nullptr, 3), "Unknown@Unknown:3"},
      {Location(long_name.c_str(), "a.cpp", 1), long_name.substr(0, 255)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Location::ToString(c.location));
}

}  // namespace
}  // namespace zomirel
