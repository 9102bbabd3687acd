/*
 * Replaces the platform's clock with atomics that the test moves by hand, and derives local time
 * by shifting UTC by a fixed offset. Construction remembers the previous source and destruction
 * restores it, so nested clocks must end in reverse order.
 */
#include "tests/support/FakeClock.h"

#include <time.h>

namespace zomirel::test {

FakeClock::FakeClock() { previous_ = platform::SetClockSourceForTesting(this); }

FakeClock::~FakeClock() { platform::SetClockSourceForTesting(previous_); }

void FakeClock::SetMonotonicMs(int64_t ms) { monotonic_nanos_.store(ms * 1000000); }
void FakeClock::SetMonotonicNanos(int64_t nanos) { monotonic_nanos_.store(nanos); }

void FakeClock::AdvanceMs(int64_t ms) {
  monotonic_nanos_.fetch_add(ms * 1000000);
  utc_micros_.fetch_add(ms * 1000);
}

void FakeClock::SetUtcMs(int64_t ms) { utc_micros_.store(ms * 1000); }
void FakeClock::SetUtcOffsetSeconds(int32_t offset) {
  offset_seconds_.store(offset);
  // Comes after the store, so whatever reacts to the notice reads the new offset.
  platform::NoteTimeZoneChanged();
}

int64_t FakeClock::MonotonicMs() const { return monotonic_nanos_.load() / 1000000; }
int64_t FakeClock::UtcMs() const { return utc_micros_.load() / 1000; }

int64_t FakeClock::MonotonicNanos() { return monotonic_nanos_.load(); }
int64_t FakeClock::UtcMicros() { return utc_micros_.load(); }
int32_t FakeClock::UtcOffsetSeconds(int64_t) { return offset_seconds_.load(); }

bool FakeClock::LocalTime(int64_t utc_seconds, struct tm* out) {
  if (out == nullptr) return false;
  const int32_t offset = offset_seconds_.load();
  const time_t shifted = static_cast<time_t>(utc_seconds + offset);
  // Reading the shifted instant as UTC yields local fields without the system's time zone.
  if (gmtime_r(&shifted, out) == nullptr) return false;
  out->tm_isdst = 0;
  out->tm_gmtoff = offset;
  out->tm_zone = "FAKE";
  return true;
}

bool FakeClock::LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) {
  if (utc_seconds == nullptr) return false;
  struct tm copy = local;
  // timegm returns -1 both on failure and for 1969-12-31 23:59:59. On success it fills in the
  // weekday, so a weekday still at -1 marks a real failure.
  copy.tm_wday = -1;
  const time_t t = timegm(&copy);
  if (t == static_cast<time_t>(-1) && copy.tm_wday == -1) return false;
  *utc_seconds = static_cast<int64_t>(t) - offset_seconds_.load();
  return true;
}

}  // namespace zomirel::test
