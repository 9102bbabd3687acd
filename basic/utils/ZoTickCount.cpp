/*
 * Turns monotonic milliseconds into tick values that count up from kStartReading at load time.
 */
#include "basic/utils/ZoTickCount.h"

#include <atomic>

#include "basic/utils/zog_time_util.h"

namespace {
// The monotonic ms when the program was loaded.
std::atomic<uint64_t> g_load_tick{zof_gettickcount()};
}  // namespace

uint64_t ZoTickCount::Reading() {
  // Loaded at 5000 and read at 5250, this gives 2000000250.
  return zof_gettickcount() + kStartReading - g_load_tick.load(std::memory_order_relaxed);
}

ZoTickCount::ZoTickCount(bool read_now) : value_(read_now ? Reading() : 0) {}

ZoTickCount& ZoTickCount::Refresh() {
  value_ = Reading();
  return *this;
}

ZoTickCountDiff ZoTickCount::Elapsed() const {
  // The unsigned difference wraps, and the cast makes it negative for a value ahead of the clock.
  return ZoTickCountDiff(static_cast<int64_t>(Reading() - value_));
}

uint64_t ZoTickCount::SetLoadTickForTesting(uint64_t monotonic_ms) {
  return g_load_tick.exchange(monotonic_ms, std::memory_order_relaxed);
}
