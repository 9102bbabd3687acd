#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace zomirel::platform {
namespace clock_test {

int64_t Read(clockid_t id, int64_t unit) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec * (1000000000 / unit) + ts.tv_nsec / unit;
}

// Puts the process into a POSIX zone for its lifetime.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
    NoteTimeZoneChanged();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    NoteTimeZoneChanged();
  }

 private:
  std::optional<std::string> saved_;
};

int64_t Utc(int year, int month, int day, int hour, int minute) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return static_cast<int64_t>(timegm(&t));
}

TEST(ClockTest, ReadsTheMonotonicAndTheWallClock) {
  // CLOCK_MONOTONIC, not CLOCK_BOOTTIME: the reading lies between two
  // monotonic readings taken around it.
  const int64_t before = Read(CLOCK_MONOTONIC, 1);
  const int64_t ours = MonotonicNanos();
  const int64_t after = Read(CLOCK_MONOTONIC, 1);
  EXPECT_LE(before, ours);
  EXPECT_LE(ours, after);

  const int64_t utc_before = Read(CLOCK_REALTIME, 1000);
  const int64_t utc = UtcMicros();
  const int64_t utc_after = Read(CLOCK_REALTIME, 1000);
  EXPECT_LE(utc_before, utc);
  EXPECT_LE(utc, utc_after);
}

TEST(ClockTest, FollowsTheLocalZoneAndItsDaylightSaving) {
  ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(-5 * 3600, UtcOffsetSeconds(Utc(2024, 1, 15, 12, 0)));
  EXPECT_EQ(-4 * 3600, UtcOffsetSeconds(Utc(2024, 7, 1, 12, 0)));

  struct tm local = {};
  ASSERT_TRUE(LocalTime(Utc(2024, 7, 1, 3, 30), &local));
  EXPECT_EQ(2024 - 1900, local.tm_year);
  EXPECT_EQ(5, local.tm_mon);
  EXPECT_EQ(30, local.tm_mday);
  EXPECT_EQ(23, local.tm_hour);
  EXPECT_EQ(30, local.tm_min);
  EXPECT_FALSE(LocalTime(0, nullptr));

  int64_t back = 0;
  ASSERT_TRUE(LocalTimeToUtc(local, &back));
  EXPECT_EQ(Utc(2024, 7, 1, 3, 30), back);
}

TEST(ClockTest, LocalMidnightIsTakenInTheZoneOfMidnightItself) {
  struct Case {
    const char* zone;
    int64_t instant;
    int64_t midnight;
  };
  const Case cases[] = {
      // Noon on the day daylight saving starts: midnight was still standard time.
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 3, 10, 17, 0), Utc(2024, 3, 10, 5, 0)},
      // Noon on the day it ends: midnight was still daylight time.
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 11, 3, 17, 0), Utc(2024, 11, 3, 4, 0)},
      // Late evening UTC is already the next day east of it.
      {"IST-5:30", Utc(2024, 1, 1, 20, 0), Utc(2024, 1, 1, 18, 30)},
      {"UTC0", Utc(2024, 2, 29, 23, 59), Utc(2024, 2, 29, 0, 0)},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(c.midnight, LocalMidnightUtcSeconds(c.instant)) << c.zone << " " << c.instant;
  }
}

class FixedSource : public ClockSource {
 public:
  int64_t MonotonicNanos() override { return 42; }
  int64_t UtcMicros() override { return 7; }
  int32_t UtcOffsetSeconds(int64_t) override { return 3600; }
  bool LocalTime(int64_t, struct tm*) override { return false; }
  bool LocalTimeToUtc(const struct tm&, int64_t*) override { return false; }
};

TEST(ClockTest, ATestSourceReplacesTheSystemClockUntilRemoved) {
  FixedSource fixed;
  EXPECT_EQ(nullptr, SetClockSourceForTesting(&fixed));
  EXPECT_EQ(42, MonotonicNanos());
  EXPECT_EQ(7, UtcMicros());
  EXPECT_EQ(3600, UtcOffsetSeconds(0));
  // A zone that cannot convert gives no midnight rather than a made-up one.
  EXPECT_EQ(-1, LocalMidnightUtcSeconds(1000));
  EXPECT_EQ(&fixed, SetClockSourceForTesting(nullptr));
  EXPECT_GT(MonotonicNanos(), 42);
}

// Whoever keeps a local time converted for a second relies on the generation
// moving with every way the zone can change under it.
TEST(ClockTest, ZoneGenerationMovesWhenTheZoneMayHaveChanged) {
  uint64_t last = TimeZoneGeneration();
  const auto moved = [&last] {
    const uint64_t now = TimeZoneGeneration();
    const bool result = now != last;
    last = now;
    return result;
  };
  EXPECT_FALSE(moved()) << "reading the time moves nothing";
  struct tm local;
  LocalTime(1617026706, &local);
  UtcMicros();
  EXPECT_FALSE(moved());

  { ScopedZone zone("UTC0"); EXPECT_TRUE(moved()) << "zone set and announced"; }
  EXPECT_TRUE(moved()) << "zone put back";

  // mktime re-reads TZ, so a conversion back to UTC may have changed the zone.
  int64_t utc = 0;
  local.tm_isdst = -1;
  EXPECT_TRUE(LocalTimeToUtc(local, &utc));
  EXPECT_TRUE(moved());

  FixedSource fixed;
  SetClockSourceForTesting(&fixed);
  EXPECT_TRUE(moved()) << "test source installed";
  SetClockSourceForTesting(nullptr);
  EXPECT_TRUE(moved()) << "test source removed";
}

}  // namespace
}  // namespace zomirel::platform
