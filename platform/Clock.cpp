#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <thread>

namespace zomirel::platform {
namespace {

class SystemClock final : public ClockSource {
 public:
  int64_t MonotonicNanos() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  int64_t UtcMicros() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  int32_t UtcOffsetSeconds(int64_t utc_seconds) override {
    struct tm local;
    if (!LocalTime(utc_seconds, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
  }

  bool LocalTime(int64_t utc_seconds, struct tm* out) override {
    if (out == nullptr) return false;
    const time_t t = static_cast<time_t>(utc_seconds);
    return localtime_r(&t, out) != nullptr;
  }

  bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) override {
    if (utc_seconds == nullptr) return false;
    struct tm copy = local;
    // mktime answers -1 both for failure and for one second before the epoch;
    // a changed tm_wday tells the two apart.
    copy.tm_wday = -1;
    const time_t t = mktime(&copy);
    // mktime calls tzset(), which picks up a changed TZ or zone file.
    NoteTimeZoneChanged();
    if (t == static_cast<time_t>(-1) && copy.tm_wday == -1) return false;
    *utc_seconds = static_cast<int64_t>(t);
    return true;
  }
};

// Starts at 1 so that a kept generation of 0 never matches.
std::atomic<uint64_t> g_zone_generation{1};

SystemClock g_system_clock;
std::atomic<ClockSource*> g_test_source{nullptr};
// Calls inside an installed test source. Uninstalling waits for them, so a
// thread that read the clock just before a test's clock went out of scope is
// never left inside it.
std::atomic<int> g_test_readers{0};

template <typename Call>
auto WithSource(Call call) {
  if (g_test_source.load(std::memory_order_acquire) == nullptr) return call(static_cast<ClockSource&>(g_system_clock));
  g_test_readers.fetch_add(1);
  ClockSource* source = g_test_source.load();
  auto result = call(source != nullptr ? *source : static_cast<ClockSource&>(g_system_clock));
  g_test_readers.fetch_sub(1);
  return result;
}

}  // namespace

int64_t MonotonicNanos() {
  return WithSource([](ClockSource& source) { return source.MonotonicNanos(); });
}
int64_t UtcMicros() {
  return WithSource([](ClockSource& source) { return source.UtcMicros(); });
}
int32_t UtcOffsetSeconds(int64_t utc_seconds) {
  return WithSource([&](ClockSource& source) { return source.UtcOffsetSeconds(utc_seconds); });
}
bool LocalTime(int64_t utc_seconds, struct tm* out) {
  return WithSource([&](ClockSource& source) { return source.LocalTime(utc_seconds, out); });
}
bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) {
  return WithSource([&](ClockSource& source) { return source.LocalTimeToUtc(local, utc_seconds); });
}

uint64_t TimeZoneGeneration() { return g_zone_generation.load(std::memory_order_acquire); }
void NoteTimeZoneChanged() { g_zone_generation.fetch_add(1, std::memory_order_acq_rel); }

int64_t LocalMidnightUtcSeconds(int64_t utc_seconds) {
  return WithSource([&](ClockSource& source) -> int64_t {
    struct tm local;
    if (!source.LocalTime(utc_seconds, &local)) return -1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    int64_t midnight = 0;
    if (!source.LocalTimeToUtc(local, &midnight)) return -1;
    return midnight;
  });
}

ClockSource* SetClockSourceForTesting(ClockSource* source) {
  ClockSource* previous = g_test_source.exchange(source);
  while (g_test_readers.load() != 0) std::this_thread::yield();
  NoteTimeZoneChanged();
  return previous;
}

}  // namespace zomirel::platform
