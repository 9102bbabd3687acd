// The one clock the engine reads: monotonic ticks, UTC and the local zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace zomirel::platform {

// Everything the engine asks of time. The real source reads the system;
// tests install their own (tests/support/FakeClock.h).
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // CLOCK_MONOTONIC: stops while the machine sleeps, never jumps.
  virtual int64_t MonotonicNanos() = 0;
  // Wall clock, microseconds since 1970-01-01 UTC.
  virtual int64_t UtcMicros() = 0;
  // Local zone offset east of UTC at the given instant (DST included).
  virtual int32_t UtcOffsetSeconds(int64_t utc_seconds) = 0;
  // Local calendar time of the instant, localtime_r style.
  virtual bool LocalTime(int64_t utc_seconds, struct tm* out) = 0;
  // The reverse, mktime style: fields may be out of range and are normalised;
  // tm_isdst < 0 lets the zone decide.
  virtual bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) = 0;
};

int64_t MonotonicNanos();
int64_t UtcMicros();
int32_t UtcOffsetSeconds(int64_t utc_seconds);
bool LocalTime(int64_t utc_seconds, struct tm* out);
bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds);
// Moves on whenever the local zone may have changed: a clock source installed
// or removed, a test source's zone moved, a mktime-style conversion (which
// re-reads the zone), or NoteTimeZoneChanged. Code that keeps a converted
// local time for the current second keeps the generation with it and converts
// again when either moves.
uint64_t TimeZoneGeneration();
// For code that changed the zone itself (TZ set and tzset() called).
void NoteTimeZoneChanged();
// UTC seconds of local midnight starting the local day that holds the
// instant; -1 if the zone cannot convert it.
int64_t LocalMidnightUtcSeconds(int64_t utc_seconds);

// Routes every call above to `source` (nullptr restores the system clock) and
// returns the source that was installed before (nullptr for the system one).
// The caller keeps `source` alive while it is installed; a call that
// replaces it returns once no other thread is still inside the old one.
ClockSource* SetClockSourceForTesting(ClockSource* source);

}  // namespace zomirel::platform
