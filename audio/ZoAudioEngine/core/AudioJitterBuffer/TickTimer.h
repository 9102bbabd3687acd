// The jitter buffer's clock: one tick per decode cycle (10 ms of playout),
// not wall-clock time. Stopwatches and countdowns read it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace zomirel {

// Stopwatches and countdowns refer to the timer they were made from and read its count on demand,
// so the timer must outlive them.
class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& ticker) : ticker_(ticker), starttick_(ticker.ticks()) {}
    // Unsigned subtraction stays right even if the tick count wraps between start and now.
    uint64_t ElapsedTicks() const { return ticker_.ticks() - starttick_; }
    // Saturates at the largest uint64.
    uint64_t ElapsedMs() const {
      const uint64_t elapsed = ElapsedTicks();
      const uint64_t ms_per_tick = static_cast<uint64_t>(ticker_.ms_per_tick());
      // Dividing the limit tests for overflow without causing one. The zero test comes first to
      // keep the division valid.
      if (ms_per_tick != 0 && elapsed > std::numeric_limits<uint64_t>::max() / ms_per_tick) {
        return std::numeric_limits<uint64_t>::max();
      }
      return elapsed * ms_per_tick;
    }

   private:
    const TickTimer& ticker_;
    const uint64_t starttick_;
  };

  class Countdown {
   public:
    Countdown(const TickTimer& ticker, uint64_t ticks_to_count)
        : stopwatch_(ticker.GetNewStopwatch()), ticks_to_count_(ticks_to_count) {}
    // The comparison includes equality: a countdown of 3 is finished on the third tick, and a
    // countdown of 0 is finished at once.
    bool Finished() const { return stopwatch_->ElapsedTicks() >= ticks_to_count_; }

   private:
    const std::unique_ptr<Stopwatch> stopwatch_;
    const uint64_t ticks_to_count_;
  };

  TickTimer() : TickTimer(10) {}
  explicit TickTimer(int32_t ms_per_tick) : ms_per_tick_(ms_per_tick) {}

  void Increment() { ++ticks_; }
  void Increment(uint64_t x) { ticks_ += x; }
  uint64_t ticks() const { return ticks_; }
  int32_t ms_per_tick() const { return ms_per_tick_; }

  std::unique_ptr<Stopwatch> GetNewStopwatch() const { return std::make_unique<Stopwatch>(*this); }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks_to_count) const {
    return std::make_unique<Countdown>(*this, ticks_to_count);
  }

 private:
  // Moves only through Increment, so time stands still for the readers until the owner advances
  // it.
  uint64_t ticks_ = 0;
  const int32_t ms_per_tick_;
};

}  // namespace zomirel
