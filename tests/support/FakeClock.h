// A clock that tests set and advance by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace zomirel::test {

// Installed as the engine's clock from construction to destruction (the clock
// that was installed before is put back). The local zone is a fixed offset
// from UTC without daylight saving. Every setter may be called from any thread.
class FakeClock final : public platform::ClockSource {
 public:
  // Monotonic time starts at 1,000,000 ms so that no reading is 0; UTC at
  // 2023-11-14 22:13:20 UTC; offset 0.
  static constexpr int64_t kStartMonotonicMs = 1000000;
  static constexpr int64_t kStartUtcMs = 1700000000000;

  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void SetMonotonicMs(int64_t ms);
  void SetMonotonicNanos(int64_t nanos);
  // Moves monotonic time and UTC on together, as real time passing does.
  void AdvanceMs(int64_t ms);
  // Moves only the wall clock, as a user setting the clock does.
  void SetUtcMs(int64_t ms);
  void SetUtcOffsetSeconds(int32_t offset);

  int64_t MonotonicMs() const;
  int64_t UtcMs() const;

  int64_t MonotonicNanos() override;
  int64_t UtcMicros() override;
  int32_t UtcOffsetSeconds(int64_t utc_seconds) override;
  bool LocalTime(int64_t utc_seconds, struct tm* out) override;
  bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) override;

 private:
  std::atomic<int64_t> monotonic_nanos_{kStartMonotonicMs * 1000000};
  std::atomic<int64_t> utc_micros_{kStartUtcMs * 1000};
  std::atomic<int32_t> offset_seconds_{0};
  platform::ClockSource* previous_ = nullptr;
};

}  // namespace zomirel::test
