#include "basic/thread/PeriodicTimer.h"

#include <algorithm>
#include <utility>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

std::shared_ptr<PeriodicTimer> PeriodicTimer::Create(std::weak_ptr<MessageLoop> loop) {
  return std::shared_ptr<PeriodicTimer>(new PeriodicTimer(std::move(loop)));
}

PeriodicTimer::PeriodicTimer(std::weak_ptr<MessageLoop> loop) : loop_(std::move(loop)) {}

PeriodicTimer::~PeriodicTimer() = default;

void PeriodicTimer::Start(int32_t interval_ms, std::function<void()> callback) {
  if (interval_ms <= 0 || !callback) return;
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ms_ = interval_ms;
  callback_ = std::move(callback);
  if (std::shared_ptr<MessageLoop> loop = loop_.lock()) {
    next_due_tick_ = zof_gettickcount() + static_cast<uint64_t>(interval_ms);
    ++generation_;
    ScheduleLocked(*loop, interval_ms, generation_);
  }
}

void PeriodicTimer::Stop() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback.swap(callback_);
  }
  // The callback's captures go outside the lock, in case they touch the timer.
}

void PeriodicTimer::ScheduleLocked(MessageLoop& loop, int32_t delay_ms, uint32_t generation) {
  loop.PostDelayedTask(delay_ms,
                       [self = shared_from_this(), generation] { self->Run(generation); });
}

void PeriodicTimer::Run(uint32_t generation) {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || !callback_) return;
    callback = callback_;
  }
  callback();

  std::lock_guard<std::mutex> lock(mutex_);
  // A Start or Stop from the callback has taken over the schedule; this
  // chain must not move it.
  if (generation != generation_ || !callback_) return;
  std::shared_ptr<MessageLoop> loop = loop_.lock();
  if (!loop) return;
  const uint64_t now = zof_gettickcount();
  const auto diff = static_cast<int32_t>(next_due_tick_ - now);
  int32_t delay = 0;
  if (diff < 0) {
    // Late: the next run keeps to the plan, and comes at once when even it
    // is already due.
    delay = std::max(interval_ms_ + diff, 0);
    next_due_tick_ += static_cast<uint64_t>(interval_ms_);
  } else if (diff < interval_ms_) {
    delay = interval_ms_ + diff;
    next_due_tick_ += static_cast<uint64_t>(interval_ms_);
  } else {
    next_due_tick_ = now + static_cast<uint64_t>(interval_ms_);
  }
  ScheduleLocked(*loop, delay, generation);
}

}  // namespace zomirel
