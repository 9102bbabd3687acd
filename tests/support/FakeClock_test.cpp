/*
 * Reads time through the platform functions rather than the fake alone, which proves that the fake
 * is installed and drives what the engine sees. Covered are nesting, the two clocks moving
 * together or apart, the zone offset and concurrent advances.
 */
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace zomirel::test {
namespace fake_clock_test {

TEST(FakeClockTest, IsTheEngineClockForItsScopeAndPutsTheOuterOneBack) {
  const int64_t real_before = platform::MonotonicNanos();
  {
    FakeClock outer;
    outer.SetMonotonicMs(5);
    EXPECT_EQ(5000000, platform::MonotonicNanos());
    {
      FakeClock inner;
      inner.SetMonotonicMs(9);
      EXPECT_EQ(9000000, platform::MonotonicNanos());
    }
    // The outer clock kept its own 5 ms while the inner one was in charge.
    EXPECT_EQ(5000000, platform::MonotonicNanos());
  }
  // Real monotonic time doesn't run backwards, so a smaller reading would mean a fake was still
  // installed.
  EXPECT_GE(platform::MonotonicNanos(), real_before);
}

TEST(FakeClockTest, AdvanceMovesBothClocksAndSettingUtcMovesOnlyTheWallClock) {
  FakeClock clock;
  EXPECT_EQ(FakeClock::kStartMonotonicMs * 1000000, platform::MonotonicNanos());
  EXPECT_EQ(FakeClock::kStartUtcMs * 1000, platform::UtcMicros());

  clock.AdvanceMs(1500);
  EXPECT_EQ(FakeClock::kStartMonotonicMs + 1500, clock.MonotonicMs());
  EXPECT_EQ((FakeClock::kStartUtcMs + 1500) * 1000, platform::UtcMicros());

  clock.SetUtcMs(1000);
  EXPECT_EQ(1000000, platform::UtcMicros());
  EXPECT_EQ(FakeClock::kStartMonotonicMs + 1500, clock.MonotonicMs());
}

TEST(FakeClockTest, LocalTimeIsUtcShiftedByTheFixedOffset) {
  FakeClock clock;
  const int64_t instant = 1704139200;  // 2024-01-01 20:00:00 UTC
  struct Case {
    int32_t offset;
    int hour;
    int mday;
    int64_t midnight;
  };
  // Midnight is that of the local day. At +5:30 the instant is 01:30 on 2 January, whose midnight
  // is 18:30 UTC on the 1st: 1704067200 + 66600 = 1704133800.
  const Case cases[] = {
      {0, 20, 1, 1704067200},
      {19800, 1, 2, 1704133800},  // +5:30: already 2 January
      {-5 * 3600, 15, 1, 1704085200},
  };
  for (const Case& c : cases) {
    clock.SetUtcOffsetSeconds(c.offset);
    struct tm local = {};
    ASSERT_TRUE(platform::LocalTime(instant, &local));
    EXPECT_EQ(c.hour, local.tm_hour) << c.offset;
    EXPECT_EQ(c.mday, local.tm_mday) << c.offset;
    EXPECT_EQ(c.offset, platform::UtcOffsetSeconds(instant));
    EXPECT_EQ(c.midnight, platform::LocalMidnightUtcSeconds(instant)) << c.offset;
  }
}

TEST(FakeClockTest, AdvancesFromManyThreadsAddUp) {
  FakeClock clock;
  clock.SetMonotonicMs(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Four threads of 1000 steps must give exactly 4000 ms; a lost update would leave less.
        clock.AdvanceMs(1);
        (void)platform::MonotonicNanos();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(4000, clock.MonotonicMs());
}

}  // namespace
}  // namespace zomirel::test
