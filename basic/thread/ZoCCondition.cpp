#include "basic/thread/ZoCCondition.h"

#include <algorithm>
#include <chrono>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

// A hundred years: longer waits are the same as waiting for ever, and keeping
// under it leaves the steady clock's deadline arithmetic far from overflow.
constexpr int64_t kLongestWaitMs = int64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

ZoCCondition::ZoCCondition() = default;

ZoCCondition::~ZoCCondition() = default;

void ZoCCondition::Wait(std::unique_lock<ZoCMutex>& lock) { WaitInternal(lock, false, 0); }

bool ZoCCondition::WaitFor(std::unique_lock<ZoCMutex>& lock, int64_t ms) {
  return WaitInternal(lock, true, ms);
}

void ZoCCondition::Wait() {
  std::unique_lock<ZoCMutex> lock(_lock);
  WaitInternal(lock, false, 0);
}

bool ZoCCondition::WaitFor(int64_t ms) {
  std::unique_lock<ZoCMutex> lock(_lock);
  return WaitInternal(lock, true, ms);
}

bool ZoCCondition::WaitInternal(std::unique_lock<ZoCMutex>& lock, bool timed, int64_t ms) {
  if (!lock.owns_lock()) {
    ZOC_LOGE("ZoCCondition: wait without holding the lock");
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestWaitMs));

  std::unique_lock<std::mutex> inner(_cv_mutex);
  if (_pending.exchange(false)) return false;

  lock.unlock();
  const uint64_t generation = _generation;
  ++_waiters;
  bool woken = false;
  for (;;) {
    if (_generation != generation) {
      woken = true;
      break;
    }
    if (_tickets > 0) {
      --_tickets;
      woken = true;
      break;
    }
    if (!timed) {
      _cv.wait(inner);
    } else if (_cv.wait_until(inner, deadline) == std::cv_status::timeout) {
      // A notify that raced the deadline still counts.
      if (_generation != generation) {
        woken = true;
      } else if (_tickets > 0) {
        --_tickets;
        woken = true;
      }
      break;
    }
  }
  --_waiters;
  // Tickets are only for waiters present at the notify; a leaver must not
  // leave one behind for a later arrival.
  _tickets = std::min(_tickets, _waiters);
  inner.unlock();
  lock.lock();
  return woken;
}

void ZoCCondition::NotifyOne() {
  std::lock_guard<std::mutex> inner(_cv_mutex);
  if (_tickets < _waiters) {
    ++_tickets;
    _cv.notify_one();
  }
}

void ZoCCondition::NotifyAll(bool set_pending) {
  std::lock_guard<std::mutex> inner(_cv_mutex);
  if (set_pending) _pending.store(true);
  ++_generation;
  _tickets = 0;
  if (_waiters > 0) _cv.notify_all();
}

void ZoCCondition::NotifyAll(std::unique_lock<ZoCMutex>& /*lock*/, bool set_pending) {
  NotifyAll(set_pending);
}

bool ZoCCondition::CancelPendingNotify() { return _pending.exchange(false); }

}  // namespace zomirel
