// A condition that cannot lose a wake-up sent before the waiter arrives: a
// notify may leave a pending wake-up, which the next wait consumes at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class ZoCCondition {
 public:
  ZoCCondition();
  ~ZoCCondition();

  ZoCCondition(const ZoCCondition&) = delete;
  ZoCCondition& operator=(const ZoCCondition&) = delete;

  // `lock` is held by the caller; it is released while sleeping and held
  // again on return. A pending wake-up is consumed and returns at once.
  void Wait(std::unique_lock<ZoCMutex>& lock);
  // As Wait, for at most `ms` milliseconds of the steady clock. True when
  // woken before the deadline; false when the deadline passed or a pending
  // wake-up was consumed.
  bool WaitFor(std::unique_lock<ZoCMutex>& lock, int64_t ms);

  // The same, around the condition's own lock.
  void Wait();
  bool WaitFor(int64_t ms);

  void NotifyOne();
  // With `set_pending`, a wait that has not begun yet returns at once; the
  // flag stays set until a wait consumes it or CancelPendingNotify clears it,
  // even when this notify also woke a waiter.
  void NotifyAll(bool set_pending = false);
  // The caller's lock plays no part; the form exists for callers that hold one.
  void NotifyAll(std::unique_lock<ZoCMutex>& lock, bool set_pending = false);

  // Clears the pending wake-up; returns whether one was pending.
  bool CancelPendingNotify();

 private:
  bool WaitInternal(std::unique_lock<ZoCMutex>& lock, bool timed, int64_t ms);

  // The waiting place. Its mutex is also taken by every notify, and the
  // pending wake-up is checked under it, so a waiter between that check and
  // its sleep cannot miss a notify.
  std::mutex _cv_mutex;
  std::condition_variable _cv;
  // Guarded by _cv_mutex: a notify-all bumps the generation; a notify-one
  // leaves a ticket for one waiter. A waiter sleeps until one of them is for
  // it, so spurious wake-ups do not end a wait.
  uint64_t _generation = 0;
  uint32_t _waiters = 0;
  uint32_t _tickets = 0;

  ZoCMutex _lock;  // plain; taken by the lock-free forms of Wait and WaitFor
  std::atomic<bool> _pending{false};
};

}  // namespace zomirel
