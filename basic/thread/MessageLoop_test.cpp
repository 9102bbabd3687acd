/*
 * Checks the loop's ordering, delays, shutdown, naming and busy reports. Time is a fake clock that
 * the tests move by hand, often from inside a task, so that waiting and running times come out as
 * exact numbers. Where several tasks must be queued together, the loop is first held inside a
 * blocking task, or the posts are made from a task on the loop itself. Busy reports are read back
 * from captured log lines in one fixture and from sent packets in the other.
 */
#include "basic/thread/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"
#include "tests/support/DataReportFixture.h"
#include "tests/support/EventCounter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel {
namespace message_loop_test {

using test::RunOnLoop;
using test::SyncLoop;

// The trailing space separates the fixed message from the details, so that BusyReports returns the
// details alone.
constexpr char kBusyPrefix[] = "MessageLoop Busy ";

class MessageLoopTest : public ::testing::Test {
 protected:
  MessageLoopTest() { mirel::monitor::ResetForTesting(); }
  ~MessageLoopTest() override { mirel::monitor::ResetForTesting(); }

  // The more messages of the busy reports written so far.
  std::vector<std::string> BusyReports() const {
    std::vector<std::string> reports;
    for (const auto& line : log_.Lines()) {
      if (line.text.rfind(kBusyPrefix, 0) == 0) {
        // sizeof counts the terminating zero as well: 18 bytes for a prefix of 17 characters.
        reports.push_back(line.text.substr(sizeof(kBusyPrefix) - 1));
      }
    }
    return reports;
  }

  // Waits, polling within a limit, until `n` busy reports were written.
  bool WaitForBusyReports(size_t n) const {
    // Sleeps in real time, since the fake clock does not move by itself: 1000 passes of 10 ms give
    // up after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (BusyReports().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A task that holds the loop until the test releases it.
  void Block(MessageLoop& loop) {
    loop.PostTask([this] {
      blocked_.Notify();
      // The counters keep growing over a test, so each round waits for its own number: the first
      // blocking task waits for release 1, the second for release 2. This holds only while calls
      // of Block and Release alternate.
      release_.WaitFor(blocked_.count());
    });
    // Returns only once the loop is inside the blocking task, so whatever the test posts next
    // stays queued until Release.
    ASSERT_TRUE(blocked_.WaitFor(release_.count() + 1));
  }
  void Release() { release_.Notify(); }

  test::FakeClock clock_;
  test::LogCapture log_;
  test::EventCounter blocked_;
  test::EventCounter release_;
};

TEST_F(MessageLoopTest, TasksFromManyThreadsRunOneAtATimeInQueueOrder) {
  auto loop = MessageLoop::Create("OrderLoop");
  ASSERT_NE(loop, nullptr);
  std::mutex order_mutex;
  std::vector<int> posted;
  std::vector<int> ran;  // touched only by the loop's thread
  std::atomic<bool> running{false};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        // Identifies producer and position: 2005 is task 5 of producer 2. With 200 tasks per
        // producer the ranges cannot meet.
        const int id = p * 1000 + i;
        // Recording and posting together gives the order of entry into the queue.
        std::lock_guard<std::mutex> lock(order_mutex);
        posted.push_back(id);
        loop->PostTask([&, id] {
          // The flag is still set here only if another task has started and not yet finished,
          // which would mean two running at once.
          if (running.exchange(true)) ++overlaps;
          ran.push_back(id);
          running = false;
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // `ran` has no lock of its own, so it may be read here only because the loop has by now worked
  // through everything posted earlier.
  ASSERT_TRUE(SyncLoop(*loop));
  EXPECT_EQ(ran, posted);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(MessageLoopTest, SelfPostedTaskWaitsForTheBatchAndOneDueDelayedTask) {
  auto loop = MessageLoop::Create("SelfPostLoop");
  std::vector<std::string> ran;
  test::EventCounter done;
  // Posting from inside the loop puts a and b into one batch. While a runs, the clock passes the
  // 10 ms of the delayed task and a new task is posted; b still follows as part of the batch, then
  // the due delayed task, and the new one only in the next round.
  ASSERT_TRUE(RunOnLoop(*loop, [&] {
    loop->PostDelayedTask(10, [&] { ran.push_back("delayed"); });
    loop->PostTask([&] {
      ran.push_back("a");
      clock_.AdvanceMs(20);  // the delayed task falls due while the batch runs
      loop->PostTask([&] {
        ran.push_back("posted by a");
        done.Notify();
      });
    });
    loop->PostTask([&] { ran.push_back("b"); });
  }));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "delayed", "posted by a"}));
}

TEST_F(MessageLoopTest, DelayedTasksRunWhenDueInDueOrder) {
  auto loop = MessageLoop::Create("DelayLoop");
  std::mutex mutex;
  std::vector<int> ran;
  test::EventCounter count;
  auto record = [&](int delay) {
    // `delay` is copied because the parameter is gone by the time the task runs; the captured
    // references point to locals of the test.
    return [&, delay] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(delay);
      }
      count.Notify();
    };
  };
  // Posted out of order on purpose. At 15 ms only the task for 10 is due; at 30 ms the other two
  // are, and they must come out as 20 and 30 although 30 was posted first.
  for (int delay : {30, 10, 20}) loop->PostDelayedTask(delay, record(delay));
  clock_.AdvanceMs(15);
  ASSERT_TRUE(count.WaitFor(1));
  // Gives the loop another round, so that a task run too early would show up in the count.
  ASSERT_TRUE(SyncLoop(*loop));
  EXPECT_EQ(count.count(), 1) << "the others are not due yet";

  clock_.AdvanceMs(15);
  ASSERT_TRUE(count.WaitFor(3));
  // A delay of 0 or less is due at once, even on a clock that stands still.
  // Posted from the loop, so that both are queued before it looks.
  ASSERT_TRUE(RunOnLoop(*loop, [&] {
    loop->PostDelayedTask(0, record(0));
    loop->PostDelayedTask(-5, record(-5));
  }));
  ASSERT_TRUE(count.WaitFor(5));
  std::lock_guard<std::mutex> lock(mutex);
  // The task with -5 was posted after the one with 0 but runs first: the clock stood still between
  // the two posts, so its due time is 5 ms earlier.
  EXPECT_EQ(ran, (std::vector<int>{10, 20, 30, -5, 0}));
}

TEST_F(MessageLoopTest, EarlierDelayedTaskCutsALongSleepShort) {
  auto loop = MessageLoop::Create("SleepLoop");
  test::EventCounter far;
  test::EventCounter near;
  loop->PostDelayedTask(600000, [&] { far.Notify(); });
  ASSERT_TRUE(SyncLoop(*loop));  // the loop now sleeps towards the far task
  loop->PostDelayedTask(10, [&] { near.Notify(); });
  clock_.AdvanceMs(10);
  // Nothing else wakes the loop: it has to have taken the near due time.
  EXPECT_TRUE(near.WaitFor(1));
  EXPECT_EQ(far.count(), 0);
}

TEST_F(MessageLoopTest, QuitEndsTheBatchAndRefusesLaterTasks) {
  auto loop = MessageLoop::Create("QuitLoop");
  std::atomic<int> after_quit{0};
  auto tracked = std::make_shared<int>(0);
  test::EventCounter quit_ran;
  // Holding the loop here makes the quitting task and the one after it land in the same batch,
  // which tests that Quit also stops a batch already taken.
  Block(*loop);
  loop->PostTask([&] {
    loop->Quit();
    quit_ran.Notify();
  });
  loop->PostTask([&, tracked] { ++after_quit; });
  Release();
  // The quitting task reaches the loop through a reference to the local `loop`, so the pointer
  // must not be reset before that task has called Quit.
  ASSERT_TRUE(quit_ran.WaitFor(1));
  // These two arrive after Quit and are refused by the post itself, unlike the earlier one, which
  // was queued and then dropped.
  loop->PostTask([&, tracked] { ++after_quit; });
  loop->PostDelayedTask(0, [&, tracked] { ++after_quit; });
  loop.reset();  // joins the thread
  EXPECT_TRUE(log_.Has(kZoLogInfo, "MessageLoop finished: QuitLoop"));
  EXPECT_EQ(after_quit.load(), 0);
  // Each of the three tasks held a copy of the pointer; a count of 1 shows that all of them were
  // destroyed, not merely left unrun.
  EXPECT_EQ(tracked.use_count(), 1) << "dropped tasks are destroyed";
}

TEST_F(MessageLoopTest, DestroyingTheLoopJoinsItAndDropsQueuedTasks) {
  auto loop = MessageLoop::Create("JoinLoop");
  auto tracked = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  loop->PostDelayedTask(100000, [&ran, tracked] { ran = true; });
  ASSERT_TRUE(SyncLoop(*loop));
  // One reference is the test's own and the other belongs to the queued task, so the drop to 1
  // after the reset shows that the task is gone.
  EXPECT_EQ(tracked.use_count(), 2);
  loop.reset();
  EXPECT_TRUE(log_.Has(kZoLogInfo, "MessageLoop finished: JoinLoop"));
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

TEST_F(MessageLoopTest, LoopReleasedByItsOwnTaskEndsCleanly) {
  auto loop = MessageLoop::Create("SelfReleaseLoop");
  // A delayed task that never falls due is dropped unrun as the thread ends,
  // after its last log line; the detached thread reads the fixture's clock
  // until then, so the test waits for the drop.
  test::EventCounter dropped;
  {
    // A shared_ptr calls its deleter when the last copy goes, even for a null pointer. The local
    // copy ends with this block, leaving the queued task as the only holder.
    std::shared_ptr<void> witness(nullptr, [&dropped](void*) { dropped.Notify(); });
    loop->PostDelayedTask(3600 * 1000, [witness] {});
  }
  Block(*loop);
  // When this task is destroyed after its run, the MessageLoop's destructor runs on the loop's own
  // thread, which takes the branch that hands the thread to the reaper instead of joining.
  loop->PostTask([keep = loop] {});
  loop.reset();  // the queued task now holds the last reference
  Release();
  // Queued tasks are dropped after the closing log line, so once this returns both lines checked
  // below have been written.
  ASSERT_TRUE(dropped.WaitFor(1));
  EXPECT_TRUE(log_.Has(kZoLogWarning, "MessageLoop SelfReleaseLoop released on its own thread"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "MessageLoop finished: SelfReleaseLoop"));
}

TEST_F(MessageLoopTest, ThreadIsNamedAfterTheLoop) {
  auto named = MessageLoop::Create("LocalAudioStreamThread");
  std::string kernel_name;
  bool on_loop = false;
  ASSERT_TRUE(RunOnLoop(*named, [&] {
    kernel_name = platform::CurrentThreadName();
    on_loop = named->IsCurrentThread();
  }));
  EXPECT_EQ(kernel_name, "LocalAudioStrea") << "the kernel keeps 15 bytes";
  EXPECT_EQ(named->name(), "LocalAudioStreamThread");
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(named->IsCurrentThread());
  EXPECT_TRUE(log_.Has(kZoLogInfo, "MessageLoop running: LocalAudioStreamThread"));

  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the loop's type undeducible.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    auto unnamed = MessageLoop::Create(none);
    ASSERT_TRUE(RunOnLoop(*unnamed, [&] { kernel_name = platform::CurrentThreadName(); }));
    const std::string name = unnamed->name();
    EXPECT_TRUE(std::regex_match(name, std::regex("MessageLoop_0x[0-9a-f]+"))) << name;
    // Fifteen bytes hold "MessageLoop_0x" and one digit of the handle, so only name() gives the
    // full fallback name.
    EXPECT_EQ(kernel_name, name.substr(0, 15));
  }
}

// ----------------------------------------------------------- busy reports

class MessageLoopBusyReportTest : public test::DataReportTestBase {
 protected:
  test::LogCapture log_;
};

TEST_F(MessageLoopBusyReportTest, TaskRunningOver60msIsReported) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  auto loop = MessageLoop::Create("BusyLoop");
  ASSERT_TRUE(RunOnLoop(*loop, [&] { clock_.AdvanceMs(60); }));
  // A task is judged after it has returned, so the loop has to get past that point before a lack
  // of packets means anything.
  ASSERT_TRUE(SyncLoop(*loop));
  EXPECT_TRUE(Packets().empty()) << "exactly 60 ms is allowed";

  // Nothing else is posted until the report is out, so the queue sizes in
  // it are known.
  loop->PostTask([&] { clock_.AdvanceMs(61); });
  ASSERT_TRUE(channel_.channel().WaitForPackets(1));
  ASSERT_TRUE(SyncLoop(*loop));
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].reliable);
  EXPECT_EQ(packets[0].Value("str_error_msg"), "MessageLoop Busy");
  // The task was posted and started without the clock moving, hence a wait of 0; the 61 ms it
  // added itself appear as schedule_elapsed.
  EXPECT_EQ(packets[0].Value("str_msg_more"),
            "thread_name:[BusyLoop] task_size:[0] delay_task_size:[0], current task: "
            "is_delay[0] queuing_elapsed[0] schedule_elapsed[61]");
  EXPECT_EQ(packets[0].Value("u32_error_code"), "2");
  EXPECT_EQ(packets[0].Value("u32_subcode"), "0");
}

TEST_F(MessageLoopTest, WaitOfImmediateTasksIsJudgedButNotOfDelayedOnes) {
  auto loop = MessageLoop::Create("QueueLoop");
  // Only the wait matters here; the blocking task itself runs long.
  loop->SetBusyThreshold(100, 100000);

  // The blocking task runs for 500 ms here, which the raised running limit lets pass, so a report
  // could only come from the delayed task's wait.
  Block(*loop);
  loop->PostDelayedTask(0, [] {});
  clock_.AdvanceMs(500);
  Release();
  ASSERT_TRUE(SyncLoop(*loop));
  EXPECT_TRUE(BusyReports().empty()) << "a late delayed task is no complaint";

  Block(*loop);
  loop->PostTask([] {});
  clock_.AdvanceMs(100);
  Release();
  ASSERT_TRUE(SyncLoop(*loop));
  EXPECT_TRUE(BusyReports().empty()) << "100 ms of waiting is allowed";

  Block(*loop);
  loop->PostTask([] {});
  loop->PostDelayedTask(100000, [] {});
  clock_.AdvanceMs(101);
  Release();
  // Waits for the report before syncing, as a further post could otherwise be counted in
  // task_size.
  ASSERT_TRUE(WaitForBusyReports(1));
  ASSERT_TRUE(SyncLoop(*loop));
  const auto reports = BusyReports();
  ASSERT_EQ(reports.size(), 1u);
  // The reported task waited 101 ms against a limit of 100. The one delayed task counted is the
  // one set for 100000 ms, still far from due.
  EXPECT_EQ(reports[0],
            "thread_name:[QueueLoop] task_size:[0] delay_task_size:[1], current task: "
            "is_delay[0] queuing_elapsed[101] schedule_elapsed[0]");
}

TEST_F(MessageLoopTest, AtMostElevenBusyReportsTwoSecondsApart) {
  auto loop = MessageLoop::Create("VeryBusyLoop");
  std::vector<int64_t> report_times;
  for (int i = 0; i < 40; ++i) {
    // Each task adds 700 ms, so after a report the next two, 700 and 1400 ms later, stay silent
    // and the third, at 2100 ms, is reported. Eleven reports span 10 x 2100 = 21000 of the 28000
    // ms, so it is the limit on their number that ends them.
    ASSERT_TRUE(RunOnLoop(*loop, [&] { clock_.AdvanceMs(700); }));
    ASSERT_TRUE(SyncLoop(*loop));
    // The clock moves only inside the tasks, so the time read here is still the time at which the
    // new report was made.
    if (BusyReports().size() > report_times.size()) report_times.push_back(clock_.MonotonicMs());
  }
  ASSERT_EQ(report_times.size(), 11u) << "40 slow tasks over 28 s, yet only 11 reports";
  for (size_t i = 1; i < report_times.size(); ++i) {
    EXPECT_GE(report_times[i] - report_times[i - 1], 2000) << i;
  }
  const auto reports = BusyReports();
  EXPECT_EQ(reports[0].find("thread_name:[VeryBusyLoop]"), 0u);
  EXPECT_NE(reports[0].find("schedule_elapsed[700]"), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace zomirel
