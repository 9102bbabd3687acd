/*
 * Checks the log delegate, the log controls, the API lines and the dashboard lines. Delegate tests
 * record what arrives from several threads, while the control and API tests capture the logger's
 * output and compare text, level and file. Delegate, level and hook belong to the process, so
 * tests put back the delegate and level they changed. Engine calls are queued, so tests run an
 * empty task or settle the engine before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string_view>
#include <thread>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/datareport/monitor_api.h"
#include "basic/log/ZoCLog.h"
#include "basic/utils/zog_logger.h"
#include "platform/gl/View.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainQueueDrain.h"

namespace zomirel::api {
namespace qumo_engine_logging_test {

using test::LogCapture;
using test::PointerText;

// Owns copies of the text and module, because the views passed to onLog need not stay valid after
// the call. The thread id shows where the delivery took place.
struct Line {
  std::string text;
  int64_t level;
  std::string module;
  std::thread::id thread;
};

// The hook calls it on whichever thread logs, so the list is guarded by a mutex.
class LogRecorder : public QumoImplementing<LogRecorder, QumoLogDelegate> {
 public:
  void onLog(std::string_view log, int64_t level, std::string_view module) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({std::string(log), level, std::string(module), std::this_thread::get_id()});
  }
  // Returns a copy, so a test can walk the lines without holding the lock while other threads keep
  // logging.
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches the whole text, so unrelated lines from elsewhere in the process do not disturb the
  // count.
  int Count(const std::string& text) const {
    int count = 0;
    for (const auto& line : Lines()) count += line.text == text;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Logs a line of its own for every line it is given.
class EchoingRecorder : public QumoImplementing<EchoingRecorder, QumoLogDelegate> {
 public:
  void onLog(std::string_view log, int64_t, std::string_view) override {
    // Other threads of the process may log meanwhile: only the test's own
    // lines are counted.
    if (log.rfind("line ", 0) == 0) received.fetch_add(1);
    if (log.rfind("echo", 0) == 0) echoes_received.fetch_add(1);
    // Logs from inside the delegate, which would recurse without end if the hook handed the line
    // back. The length is given because a string_view need not end in a null byte.
    ZOC_LOGI("echo of %.*s", static_cast<int>(log.size()), log.data());
  }
  std::atomic<int> received{0};
  std::atomic<int> echoes_received{0};
};

class QumoLogDelegateTest : public ::testing::Test {
 protected:
  // The delegate and its hook are process-wide. Without this, later tests would still run with the
  // hook of this one.
  void TearDown() override { QumoCloud::setLogDelegate({}); }
};

TEST_F(QumoLogDelegateTest, TheDelegateHearsItsOwnSetLineAndNothingAfterItIsRemoved) {
  auto delegate = std::make_shared<LogRecorder>();
  QumoCloud::setLogDelegate(delegate);
  // The set line carries the delegate's address, which tells it from the set lines of other tests.
  const std::string set_line = "setLogDelegate:" + PointerText(delegate.get());
  ASSERT_EQ(delegate->Count(set_line), 1);
  Line first;
  for (const auto& line : delegate->Lines()) {
    if (line.text == set_line) first = line;
  }
  EXPECT_EQ(first.level, kZoLogInfo);
  EXPECT_EQ(first.module, "QumoCloud");
  EXPECT_EQ(first.thread, std::this_thread::get_id()) << "on the thread that logged";

  // A new thread starts with no copy of the delegate, so this covers the fetch on a thread's first
  // line.
  std::thread other([] { ZOC_LOGW("from another thread"); });
  other.join();
  EXPECT_EQ(delegate->Count("from another thread"), 1);

  QumoCloud::setLogDelegate({});
  // Taken after the removal. Both the thread that had been delivering and a fresh thread must then
  // add nothing.
  const size_t heard = delegate->Lines().size();
  ZOC_LOGE("after removal");
  std::thread later([] { ZOC_LOGI("after removal elsewhere"); });
  later.join();
  EXPECT_EQ(delegate->Lines().size(), heard);
}

TEST_F(QumoLogDelegateTest, AGoneDelegateIsSkipped) {
  auto delegate = std::make_shared<LogRecorder>();
  QumoCloud::setLogDelegate(delegate);
  std::weak_ptr<LogRecorder> weak = delegate;
  delegate.reset();
  // Dropping the test's reference was enough to free the recorder, so neither the global nor a
  // thread's copy keeps it alive.
  EXPECT_TRUE(weak.expired());
  ZOC_LOGI("nobody listens");  // no crash, nothing held alive
}

TEST_F(QumoLogDelegateTest, LinesTheDelegateLogsItselfAreNotHandedBackToIt) {
  auto delegate = std::make_shared<EchoingRecorder>();
  QumoCloud::setLogDelegate(delegate);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) ZOC_LOGI("line %d of thread %d", i, t);
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads log 25 lines each, so all 100 must arrive. The guard is per thread: one thread
  // inside the delegate must not silence the others.
  EXPECT_EQ(delegate->received.load(), 100);
  EXPECT_EQ(delegate->echoes_received.load(), 0);
}

TEST_F(QumoLogDelegateTest, TheEngineHandsLinesToTheDelegateOnTheDelegateQueueUnderItsOwnModuleName) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  auto delegate = std::make_shared<LogRecorder>();
  QumoCloud::setLogDelegate(delegate);
  // The level is passed on as given, while "SomeModule" is replaced by the engine's own module
  // name.
  engine->onLog("handed over", 3, "SomeModule");
  EXPECT_EQ(delegate->Count("handed over"), 0) << "waits for the delegate queue";
  testkit::Settle(*engine);
  ASSERT_EQ(delegate->Count("handed over"), 1);
  // The recorder also hears lines that come through the hook, so the handed-over one is picked out
  // by its text.
  for (const auto& line : delegate->Lines()) {
    if (line.text != "handed over") continue;
    EXPECT_EQ(line.level, 3);
    EXPECT_EQ(line.module, "QumoCloud");
  }
}

TEST(QumoLogControlsTest, EachControlReachesTheLoggerAndIsLogged) {
  LogCapture capture;
  // The level is process-wide, so it is saved here and put back right after the change is checked.
  const int32_t level = ZoCLog::getLevel();
  QumoCloud::setLogLevel(1);
  EXPECT_EQ(ZoCLog::getLevel(), 1);
  QumoCloud::setLogLevel(level);
  // 6 and -1 lie just outside the two ends of the range. Each is refused with an error line, hence
  // the count of 2.
  QumoCloud::setLogLevel(6);
  QumoCloud::setLogLevel(-1);
  EXPECT_EQ(ZoCLog::getLevel(), level) << "unknown levels change nothing";
  EXPECT_EQ(capture.CountPrefix(kZoLogError, "setLogLevel: unknown level"), 2);
  QumoCloud::setConsoleEnabled(false);
  QumoCloud::setLogCompressEnabled(true);
  EXPECT_TRUE(capture.Has(kZoLogInfo, "setLogLevel:1"));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "setConsoleEnabled:0"));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "setLogCompressEnabled:1"));
}

TEST(QumoApiLogTest, LocalAndOnlineForms) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  const std::string self = PointerText(engine.get());
  LogCapture capture;
  engine->apiLog("enterRoom roomId:1");
  // The unusual tag in the text makes sure that the match below can be no other line.
  engine->apiLog("muteLocalAudio:1 unique-5c1e", true);
  const auto local = capture.Matching("enterRoom roomId:1");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].text, "(" + self + ") qumo_api enterRoom roomId:1");
  EXPECT_EQ(local[0].file, "QumoCloud");
  EXPECT_EQ(local[0].level, kZoLogInfo);
  // The online form carries the engine's address twice: once in the prefix and once more after
  // "self:".
  EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self + ") qumo_api muteLocalAudio:1 unique-5c1e self:" + self));
}

TEST(QumoApiLogTest, ShowDebugViewIsLoggedAndSetsTheDashboardsLevel) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  ASSERT_NE(engine->dashBoard(), nullptr);
  const std::string self = PointerText(engine.get());
  LogCapture capture;
  for (const int64_t level : {2, 0}) {
    engine->showDebugView(level);
    // An empty synchronous task returns after the queued showDebugView has run, so the level can
    // be read.
    ASSERT_TRUE(engine->syncRun([](QumoEngine&) {}));
    EXPECT_EQ(engine->dashBoard()->debugType(), level);
    EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self + ") qumo_api showDebugView showType:" + std::to_string(level)));
  }
}

// The margin reaches the named member's panel only, and the API line names
// showDebugView, as the log readers of this call expect.
TEST(QumoApiLogTest, DebugViewMarginReachesThatMembersPanel) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  ASSERT_NE(engine->dashBoard(), nullptr);
  const std::string self = PointerText(engine.get());
  auto bob_view = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 200, 100);
  auto carol_view = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 200, 100);
  engine->dashBoard()->addRemote("bob", bob_view, "11");
  engine->dashBoard()->addRemote("carol", carol_view, "12");
  engine->dashBoard()->showDebugView(1);
  LogCapture capture;
  const QumoEdgeInsets margin{0.5, 0.25, 0, 0};
  engine->setDebugViewMargin("bob", margin);
  ASSERT_TRUE(engine->syncRun([](QumoEngine&) {}));
  // The engine queue is done by now, but the panel takes its margin on the main queue. That queue
  // is therefore drained until the value shows.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return engine->dashBoard()->remoteDashboard("bob")->margin() == margin; }));
  EXPECT_EQ(engine->dashBoard()->remoteDashboard("carol")->margin(), QumoEdgeInsets{});
  EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self + ") qumo_api showDebugView userId:bob"));
  EXPECT_TRUE(capture.Matching("setDebugViewMargin").empty());
}

// Needs no lock: lines are added on the engine queue and read after the engine has settled. A
// missing id is written as "(none)" to keep it apart from a real one.
class DashboardRecorder : public ZoIDashboardLog {
 public:
  void appendLocalLog(const std::string& line) override { lines.push_back("local " + line); }
  void appendRemoteLog(const std::optional<std::string>& userId, const std::string& line) override {
    lines.push_back("remote " + userId.value_or("(none)") + " " + line);
  }
  std::vector<std::string> lines;
};

TEST(QumoDashboardTest, LinesAreTimedOnATwelveHourClockWithMilliseconds) {
  test::FakeClock clock;
  // A fixed offset of 0 keeps the expected times independent of the machine's time zone.
  clock.SetUtcOffsetSeconds(0);
  struct Case {
    int hour, minute, second, millis;
    const char* expected;
  };
  // Noon and midnight must both print 12, and 13 and 23 must wrap to 01 and 11.
  for (const Case c : {Case{12, 0, 0, 5, "[12:00:00.005] m"}, Case{13, 4, 5, 1, "[01:04:05.001] m"},
                       Case{0, 0, 0, 999, "[12:00:00.999] m"}, Case{23, 59, 59, 0, "[11:59:59.000] m"}}) {
    // 1700006400 is a multiple of 86400 and so a midnight in UTC, which lets the hour be added
    // directly. For 13:04:05.001 the sum is 1700053445001 ms.
    const uint64_t ms = (1700006400ull + c.hour * 3600 + c.minute * 60 + c.second) * 1000 + c.millis;
    EXPECT_EQ(QumoEngine::DashboardLine(ms, "m"), c.expected);
  }
}

TEST(QumoDashboardTest, LocalOrRemoteIsDecidedAgainstTheRoomParametersWhenTheLineArrives) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  auto dashboard = std::make_shared<DashboardRecorder>();
  engine->asyncRun([dashboard](QumoEngine& e) { e.setDashboard(dashboard); });
  // This line and the next are queued before the room parameters, so "alice" is not yet known as
  // the local user and her line goes to the remote log.
  engine->appendDashboardLogForUID("alice", 0, "before %d", 1);
  engine->appendDashboardLogForUID(std::nullopt, 0, "no one");
  engine->asyncRun([](QumoEngine& e) {
    auto params = std::make_shared<QumoParams>();
    params->userId = "alice";
    e.setParam(params);
  });
  engine->appendDashboardLogForUID("alice", 0, "after");
  engine->appendDashboardLogForUID("bob", 0, "bob's");
  // Carries no id of its own. It is resolved to "alice" from the parameters when it arrives, so it
  // ends up in the local log.
  engine->appendLocalDashboardLog(0, "mine");
  testkit::Settle(*engine);
  ASSERT_EQ(dashboard->lines.size(), 5u);
  // Only the start is compared, up to the bracket, because the time after it depends on when the
  // test runs.
  EXPECT_EQ(dashboard->lines[0].rfind("remote alice [", 0), 0u) << dashboard->lines[0];
  EXPECT_NE(dashboard->lines[0].find("] before 1"), std::string::npos);
  EXPECT_EQ(dashboard->lines[1].rfind("remote (none) [", 0), 0u);
  EXPECT_EQ(dashboard->lines[2].rfind("local [", 0), 0u);
  EXPECT_EQ(dashboard->lines[3].rfind("remote bob [", 0), 0u);
  EXPECT_EQ(dashboard->lines[4].rfind("local [", 0), 0u);
}

}  // namespace qumo_engine_logging_test
}  // namespace zomirel::api
