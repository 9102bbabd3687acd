// Millisecond tick values for interval measurement.
#pragma once

#include <compare>
#include <cstdint>

// A signed difference of two ZoTickCount values, in ms.
class ZoTickCountDiff {
 public:
  ZoTickCountDiff() = default;
  ZoTickCountDiff(int64_t ms) : ms_(ms) {}  // NOLINT: converts like a count
  operator int64_t() const { return ms_; }  // NOLINT

  ZoTickCountDiff& operator+=(int64_t ms) {
    ms_ += ms;
    return *this;
  }
  ZoTickCountDiff& operator-=(int64_t ms) {
    ms_ -= ms;
    return *this;
  }
  ZoTickCountDiff& operator*=(int64_t factor) {
    ms_ *= factor;
    return *this;
  }

 private:
  int64_t ms_ = 0;
};

// A reading of the monotonic ms clock shifted so that a run's first readings
// are close to kStartReading; 0 means "not set".
class ZoTickCount {
 public:
  static constexpr uint64_t kStartReading = 2000000000;

  ZoTickCount() = default;
  // Takes the current reading when `read_now`, else stays unset.
  explicit ZoTickCount(bool read_now);
  static ZoTickCount Now() { return ZoTickCount(true); }
  static ZoTickCount FromValue(uint64_t value) {
    ZoTickCount tick;
    tick.value_ = value;
    return tick;
  }

  // Re-reads the clock in place.
  ZoTickCount& Refresh();
  uint64_t Value() const { return value_; }
  bool IsSet() const { return value_ != 0; }
  // Current reading minus this value.
  ZoTickCountDiff Elapsed() const;

  ZoTickCount& operator+=(ZoTickCountDiff diff) {
    value_ += static_cast<uint64_t>(static_cast<int64_t>(diff));
    return *this;
  }
  ZoTickCount& operator-=(ZoTickCountDiff diff) {
    value_ -= static_cast<uint64_t>(static_cast<int64_t>(diff));
    return *this;
  }
  friend ZoTickCount operator+(ZoTickCount tick, ZoTickCountDiff diff) { return tick += diff; }
  friend ZoTickCount operator-(ZoTickCount tick, ZoTickCountDiff diff) { return tick -= diff; }
  friend ZoTickCountDiff operator-(ZoTickCount a, ZoTickCount b) {
    return ZoTickCountDiff(static_cast<int64_t>(a.value_ - b.value_));
  }
  friend auto operator<=>(const ZoTickCount&, const ZoTickCount&) = default;

  // Moves the monotonic ms taken as the program's load time, for tests that
  // install a fake clock; answers the one it replaces.
  static uint64_t SetLoadTickForTesting(uint64_t monotonic_ms);

 private:
  static uint64_t Reading();
  uint64_t value_ = 0;
};
