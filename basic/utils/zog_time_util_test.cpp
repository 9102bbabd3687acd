/*
 * Checks the time functions against a fake clock that moves only when told to. The start stamp,
 * server time and application start tick live once per process, so tests of them run their body in
 * a child process and get its numbers back through a text file. User defaults are what one such
 * run leaves to the next. The child works on its own copy of the clock and of captured variables,
 * so the parent's clock still shows the time before the run.
 */
#include "basic/utils/zog_time_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zog_time_util_test {

using zomirel::platform::UserDefaults;
using zomirel::test::FakeClock;

// Keys under which the code being tested keeps its start and that start's UTC; the tests seed and
// inspect the defaults through them directly.
constexpr const char* kPtsKey = "__TS_CONFIG_KEY__";
constexpr const char* kUtcKey = "__UTC_CONFIG_KEY__";
constexpr uint64_t kHourMs = 3600000;
// 45 days in ms: 45 * 86400000. A continued start must stay below this, otherwise the run begins
// at 100 again.
constexpr uint64_t kCapMs = 3888000000;

// State-keeping functions such as generatePts_ms() are called only inside InFreshRun, so no test
// leaves a start behind in the parent process for the next one.
class TimeUtilTest : public zomirel::test::TestWithHome {
 protected:
  // Runs `body` in a new process whose time state is that of a fresh run
  // (the clock and defaults are this test's) and hands back its numbers.
  std::vector<uint64_t> InFreshRun(const std::function<std::vector<uint64_t>()>& body) {
    const std::string out = home_.root() + "/result";
    // What `body` changes through its captures stays in the child; only the returned numbers cross
    // over. The exit code tells just whether the file was written, so values have to be checked by
    // the caller.
    auto child = zomirel::test::RunInChild([&] {
      // The child begins with the parent's memory, so inherited state is dropped before the body
      // takes its first stamp.
      zof_reset_time_state_for_testing();
      std::string text;
      // One decimal number per line keeps all 64 bits. Signed results must be cast by the body
      // first.
      for (uint64_t value : body()) text += std::to_string(value) + "\n";
      // The child ends without the exit handlers that would write what the
      // settings store still holds.
      UserDefaults::Standard().Flush();
      return zomirel::test::WriteFile(out, text) ? 0 : 1;
    });
    // Not fatal: after a failed child the vector is empty or short, which is why callers assert
    // its size before indexing.
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(0, child.exit_code);
    std::vector<uint64_t> values;
    const std::string text = zomirel::test::ReadFile(out);
    // Removed at once, so a later run that fails to write cannot hand back these numbers as its
    // own.
    std::remove(out.c_str());
    // Every number ends in a newline, so find() succeeds for a whole file. For "101\n140\n" the
    // loop starts at 0 and 4 and stops at 8, the text's size.
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = text.find('\n', pos);
      uint64_t value = 0;
      std::from_chars(text.data() + pos, text.data() + end, value);
      values.push_back(value);
      pos = end + 1;
    }
    return values;
  }

  // A run without a result gives 0, which no expectation matches, since the lowest start is 100
  // and the first stamp lies one above it.
  uint64_t FirstPtsOfFreshRun() {
    const auto values = InFreshRun([] { return std::vector<uint64_t>{generatePts_ms()}; });
    return values.empty() ? 0 : values[0];
  }

  // Plays the part of an earlier run. A failed assertion leaves only this helper; the calling test
  // carries on.
  void SaveLastRun(uint64_t pts, uint64_t utc) {
    ASSERT_TRUE(UserDefaults::Standard().SetUInt64(kPtsKey, pts));
    ASSERT_TRUE(UserDefaults::Standard().SetUInt64(kUtcKey, utc));
  }

  // Called after InFreshRun, this is still the UTC at which the child began, whatever the child
  // added to its own clock.
  uint64_t Now() const { return static_cast<uint64_t>(clock_.UtcMs()); }

  FakeClock clock_;
};

struct Captured {
  int32_t level;
  std::string function;
  std::string text;
};
// The appender is a plain function pointer with no argument for context, so the destination has to
// be a global. While it is null, lines are dropped.
std::vector<Captured>* g_captured = nullptr;

void CaptureAppender(const ZoSLogRecord* record, const char* text) {
  if (g_captured != nullptr) g_captured->push_back({record->level, record->function, text});
}

TEST_F(TimeUtilTest, ReadsTheInstalledClock) {
  clock_.SetMonotonicNanos(1234567890123);
  EXPECT_EQ(1234567890123u, zof_getticks());
  // Nanoseconds are cut, not rounded: 1234567.890123 ms reads as 1234567.
  EXPECT_EQ(1234567u, zof_gettickcount());
  EXPECT_EQ(static_cast<uint64_t>(FakeClock::kStartUtcMs), zof_getutctick());
  EXPECT_EQ(67, zof_gettickspan(1234500));
  // A tick later than now gives a negative span instead of a huge unsigned one: 1234567 - 1234572
  // = -5.
  EXPECT_EQ(-5, zof_gettickspan(1234572));
}

TEST_F(TimeUtilTest, AFirstRunStartsAt100AndSavesItsChoice) {
  std::vector<Captured> lines;
  const auto values = InFreshRun([&] {
    g_captured = &lines;
    // Installed before the first stamp, because choosing the start is what writes the log line.
    __zoclogger_SetAppender_impl(&CaptureAppender);
    const uint64_t first = generatePts_ms();
    __zoclogger_SetAppender_impl(nullptr);
    g_captured = nullptr;
    clock_.AdvanceMs(40);
    const uint64_t later = generatePts_ms();
    uint64_t logged = 0;
    for (const Captured& line : lines) {
      // The line was logged before the clock moved on by 40 ms, so those are taken off again.
      const std::string expected = "[generatePts_ms]init_start_pts last ts:0,last utc:0,current utc:" +
                                   std::to_string(clock_.UtcMs() - 40);
      if (line.level == kZoLogWarning && line.function == "init_start_pts" && line.text == expected) {
        ++logged;
      }
    }
    return std::vector<uint64_t>{first, later, logged};
  });
  ASSERT_EQ(3u, values.size());
  // The first stamp is the start plus one; later ones the start plus the
  // time since it was chosen.
  EXPECT_EQ(101u, values[0]);
  EXPECT_EQ(140u, values[1]);
  EXPECT_EQ(1u, values[2]);
  EXPECT_EQ(100u, UserDefaults::Standard().GetUInt64(kPtsKey));
  // The parent's clock never moved, so this is the UTC at which the start was chosen, not that of
  // the later stamp.
  EXPECT_EQ(Now(), UserDefaults::Standard().GetUInt64(kUtcKey));
}

TEST_F(TimeUtilTest, ARestartContinuesFromTheLastStartOnlyWithinLimits) {
  struct Case {
    const char* name;
    uint64_t last_pts;
    int64_t last_utc_age_ms;  // how long ago the last run chose its start
    uint64_t expected_start;
  };
  // A continued start is the saved stamp plus the UTC time passed: 5000000 + 3600000 = 8600000.
  // Ten hours is still accepted, one ms more is not, and a sum equal to the cap is refused.
  // UINT64_MAX - 10 plus an hour would wrap to 3599989 and look valid, so the saved stamp must not
  // be judged by the sum alone. With the clock set back nothing is added.
  const Case cases[] = {
      {"one hour later", 5000000, static_cast<int64_t>(kHourMs), 8600000},
      {"exactly ten hours later", 5000000, static_cast<int64_t>(10 * kHourMs), 41000000},
      {"just over ten hours later", 5000000, static_cast<int64_t>(10 * kHourMs) + 1, 100},
      {"eleven hours later", 5000000, static_cast<int64_t>(11 * kHourMs), 100},
      {"just below the 45-day cap", kCapMs - kHourMs - 1, static_cast<int64_t>(kHourMs), kCapMs - 1},
      {"at the 45-day cap", kCapMs - kHourMs, static_cast<int64_t>(kHourMs), 100},
      {"saved stamp beyond the cap", UINT64_MAX - 10, static_cast<int64_t>(kHourMs), 100},
      {"clock set back", 5000000, -static_cast<int64_t>(kHourMs), 5000000},
      {"saved stamp of 0 at the same instant", 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites both keys, so the order of cases does not matter. A negative age wraps
    // in unsigned arithmetic and lands one hour after Now().
    SaveLastRun(c.last_pts, Now() - c.last_utc_age_ms);
    EXPECT_EQ(c.expected_start + 1, FirstPtsOfFreshRun());
    EXPECT_EQ(c.expected_start, UserDefaults::Standard().GetUInt64(kPtsKey));
    EXPECT_EQ(Now(), UserDefaults::Standard().GetUInt64(kUtcKey));
  }
}

TEST_F(TimeUtilTest, ConsecutiveRunsProduceIncreasingStamps) {
  EXPECT_EQ(101u, FirstPtsOfFreshRun());
  clock_.AdvanceMs(30 * 60 * 1000);
  // The saved value is the previous start, not its last stamp, so the time between the two starts
  // is added: 100 + 1800000, then one for the first stamp. The third run adds 5000 to that start
  // in the same way.
  EXPECT_EQ(100u + 30 * 60 * 1000 + 1, FirstPtsOfFreshRun());
  clock_.AdvanceMs(5000);
  EXPECT_EQ(100u + 30 * 60 * 1000 + 5000 + 1, FirstPtsOfFreshRun());
}

TEST_F(TimeUtilTest, AfterTheFirstCallStampsNeitherChangeStartNorTouchDefaults) {
  const std::string file = UserDefaults::FilePath();
  const auto values = InFreshRun([&] {
    const uint64_t first = generatePts_ms();
    // The first stamp's own save is done (on the settings writer's thread);
    // a touch of the defaults after it would move this file aside.
    UserDefaults::Standard().Flush();
    // Text that does not parse acts as a tripwire: a store that read it would rename the file to
    // ".bad".
    zomirel::test::WriteFile(file, "not json");
    clock_.AdvanceMs(1000);
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) last = generatePts_ms();
    struct stat info;
    // Looked up inside the body, because InFreshRun flushes the defaults after the body returns.
    const uint64_t moved_aside = stat((file + ".bad").c_str(), &info) == 0;
    return std::vector<uint64_t>{first, last, moved_aside};
  });
  ASSERT_EQ(3u, values.size());
  EXPECT_EQ(101u, values[0]);
  EXPECT_EQ(1100u, values[1]);
  EXPECT_EQ(0u, values[2]);
}

TEST_F(TimeUtilTest, ThreadsRacingForTheFirstStampAllSeeOneStart) {
  const auto values = InFreshRun([] {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<uint64_t> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all eight threads have arrived, so that their first calls overlap as closely
        // as possible.
        while (ready.load() < kThreads) {
        }
        // The vector has its full size already and each thread writes only its own element, so no
        // lock is needed; the joins come before the read.
        stamps[t] = generatePts_ms();
      });
    }
    for (auto& thread : threads) thread.join();
    return stamps;
  });
  // The clock stands still, so a stamp read with a torn start and base tick
  // would be the only one different from 101.
  ASSERT_EQ(8u, values.size());
  for (uint64_t stamp : values) EXPECT_EQ(101u, stamp);
}

TEST_F(TimeUtilTest, DayStartIsLocalMidnightInUtc) {
  const uint64_t instant = 1704139200123;  // 2024-01-01 20:00:00.123 UTC
  struct Case {
    int32_t offset;
    uint64_t midnight;
  };
  // The instant is 20:00 UTC. At +19800 s it is 01:30 of the next local day, which began at 18:30
  // UTC; at -18000 s it is 15:00 of a day that began at 05:00 UTC.
  const Case cases[] = {{0, 1704067200000}, {19800, 1704133800000}, {-18000, 1704085200000}};
  for (const Case& c : cases) {
    clock_.SetUtcOffsetSeconds(c.offset);
    EXPECT_EQ(c.midnight, zof_get_day_start_ms(instant)) << c.offset;
  }
}

TEST_F(TimeUtilTest, ServerTimeIsUnknownUntilRecorded) {
  const auto values = InFreshRun([&] {
    const uint64_t pts = generatePts_ms();
    return std::vector<uint64_t>{static_cast<uint64_t>(zof_pts_to_server_day_ms(12345)),
                                 zof_pts_to_server_utc(pts), pts, zof_get_server_utc_time()};
  });
  ASSERT_EQ(4u, values.size());
  EXPECT_EQ(0u, values[0]);
  // Without a server time the stamp comes back unchanged, not as 0 like the day value above.
  EXPECT_EQ(values[2], values[1]);
  EXPECT_EQ(Now(), values[3]);
}

TEST_F(TimeUtilTest, ServerTimeIsRecordedOnceAndFollowsThePts) {
  clock_.SetUtcOffsetSeconds(3600);
  const uint64_t server = Now() + 5000;
  const auto values = InFreshRun([&] {
    zof_set_server_utc_time(server);
    clock_.AdvanceMs(2000);
    zof_set_server_utc_time(server + 999999);  // changes nothing
    const uint64_t pts = generatePts_ms();
    return std::vector<uint64_t>{pts, zof_pts_to_server_utc(pts), zof_get_server_utc_time(),
                                 static_cast<uint64_t>(static_cast<uint32_t>(
                                     zof_pts_to_server_day_ms(static_cast<uint32_t>(pts))))};
  });
  ASSERT_EQ(4u, values.size());
  // The server time was recorded with the run's first stamp, 101; 2000 ms
  // later the stamp is 2100.
  EXPECT_EQ(2100u, values[0]);
  // The server time belongs to stamp 101, so 2100 - 101 = 1999 ms are added, one less than the
  // clock moved.
  EXPECT_EQ(server + 1999, values[1]);
  EXPECT_EQ(server + 1999, values[2]);
  // Local midnight one hour east of UTC.
  const uint64_t local_seconds = server / 1000 + 3600;
  // Whole days are cut in local seconds, then the hour is taken off to return to UTC.
  const uint64_t midnight_ms = (local_seconds / 86400 * 86400 - 3600) * 1000;
  EXPECT_EQ(server + 1999 - midnight_ms, values[3]);
}

TEST_F(TimeUtilTest, ServerTimeFallsBackToLocalTimeWhenItStraysTenMinutes) {
  struct Case {
    int64_t drift_ms;  // server-aligned estimate minus local UTC
    bool trusted;
  };
  // The limit is the same in both directions and exclusive: 599999 ms of drift keeps the server
  // estimate, 600000 ms drops it.
  const Case cases[] = {{0, true},        {599999, true},   {-599999, true},
                        {600000, false}, {-600000, false}, {3600000, false}};
  for (const Case& c : cases) {
    // Recorded at stamp 101, read 10 ms later at stamp 110: the estimate
    // runs 1 ms behind the server time given.
    const uint64_t server = Now() + c.drift_ms + 1;
    const auto values = InFreshRun([&] {
      zof_set_server_utc_time(server);
      clock_.AdvanceMs(10);
      return std::vector<uint64_t>{zof_get_server_utc_time(), zof_getutctick()};
    });
    ASSERT_EQ(2u, values.size());
    // Adding a negative drift to an unsigned value wraps to the right difference.
    EXPECT_EQ(c.trusted ? values[1] + c.drift_ms : values[1], values[0]) << c.drift_ms;
  }
}

TEST_F(TimeUtilTest, DayMsUseThirtyTwoBitWrapAround) {
  clock_.SetUtcOffsetSeconds(0);
  const uint64_t server = Now();
  const uint64_t midnight = server / 86400000 * 86400000;
  const auto values = InFreshRun([&] {
    zof_set_server_utc_time(server);
    const uint32_t at_server = static_cast<uint32_t>(generatePts_ms());
    // A pts from before the server time, below 0 in 32 bits, still gives the
    // time earlier in the day.
    return std::vector<uint64_t>{
        static_cast<uint64_t>(static_cast<int64_t>(zof_pts_to_server_day_ms(at_server - 200))),
        static_cast<uint64_t>(static_cast<int64_t>(zof_pts_to_server_day_ms(at_server)))};
  });
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ(server - midnight - 200, values[0]);
  EXPECT_EQ(server - midnight, values[1]);
}

TEST_F(TimeUtilTest, AppStartTicksWarnOnlyOnce) {
  std::vector<Captured> lines;
  // Read before the start tick is recorded, then after, then a tick before it.
  auto values = InFreshRun([&] {
    g_captured = &lines;
    __zoclogger_SetAppender_impl(&CaptureAppender);
    // With no start recorded the tick itself comes back, and this call uses up the single warning
    // of the run.
    const uint64_t unset = zof_gettickcount_appstart(777);
    zof_set_appstart_tick();
    const uint64_t start = zof_gettickcount();
    clock_.AdvanceMs(10);
    zof_set_appstart_tick();  // keeps the first
    const uint64_t after = zof_gettickcount_appstart(zof_gettickcount());
    const uint64_t before = zof_gettickcount_appstart(start - 1);
    const uint64_t wrapped = zof_gettickcount_appstart(start + (uint64_t{1} << 32) + 5);
    __zoclogger_SetAppender_impl(nullptr);
    uint64_t errors = 0;
    for (const Captured& line : lines) {
      if (line.level == kZoLogError && line.function == "zof_gettickcount_appstart" &&
          line.text == "[Live][Serious-Error]zof_gettickcount_appstart g_appStartTicketCount=0") {
        ++errors;
      } else if (line.level >= kZoLogError) {
        // Weighted so that an unexpected error line cannot be mistaken for a second copy of the
        // expected one.
        errors += 100;
      }
    }
    return std::vector<uint64_t>{unset, after, before, start - 1, wrapped, errors};
  });
  ASSERT_EQ(6u, values.size());
  EXPECT_EQ(777u, values[0]);
  EXPECT_EQ(10u, values[1]);
  // A tick before the start is returned as it is, cut to 32 bits, not as a wrapped difference.
  EXPECT_EQ(static_cast<uint32_t>(values[3]), values[2]);
  // 2^32 + 5 ms after the start keeps only its low 32 bits, which is 5.
  EXPECT_EQ(5u, values[4]);
  EXPECT_EQ(1u, values[5]);

  // With the start tick recorded, the one warning is about a tick before it.
  values = InFreshRun([&] {
    lines.clear();
    g_captured = &lines;
    __zoclogger_SetAppender_impl(&CaptureAppender);
    zof_set_appstart_tick();
    const uint64_t start = zof_gettickcount();
    // Both ticks precede the start, but only the first may be logged; the text expected below
    // therefore names start - 3.
    zof_gettickcount_appstart(start - 3);
    zof_gettickcount_appstart(start - 4);
    __zoclogger_SetAppender_impl(nullptr);
    const std::string expected = "[Live][Serious-Error]zof_gettickcount_appstart ts[" +
                                 std::to_string(start - 3) + "] >= g_appStartTicketCount[" +
                                 std::to_string(start) + "]";
    uint64_t matching = 0;
    uint64_t errors = 0;
    for (const Captured& line : lines) {
      if (line.level < kZoLogError) continue;
      ++errors;
      if (line.text == expected) ++matching;
    }
    return std::vector<uint64_t>{matching, errors};
  });
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ(1u, values[0]);
  EXPECT_EQ(1u, values[1]);
}

}  // namespace
