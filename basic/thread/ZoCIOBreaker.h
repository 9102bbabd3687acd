// Wakes an I/O looper out of its kqueue wait: a non-blocking wake descriptor
// (platform/WakeFd) that the looper's listener watches, signalled with one
// write and drained with one read. Break may be called from any thread;
// everything else runs on the looper thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "basic/thread/ZoCIOEventDispatcher.h"

namespace zomirel {

class ZoCIOBreaker : public ZoCIOEventDispatcher {
 public:
  // Opens the descriptor and asks for read events; the looper registers it.
  ZoCIOBreaker();
  ~ZoCIOBreaker() override;

  // Replaces the descriptor; false (and logged) on failure, which leaves the
  // breaker pending so that Break does nothing.
  bool CreateBreaker();
  void CloseBreaker();

  // Signals the descriptor unless a signal is pending already.
  bool Break();

  // Drains the descriptor; in deferred mode only notes the wake-up, and
  // FinishWake drains it.
  void HandleReadEvent() override;
  void HandleWriteEvent() override {}
  void HandleError(int32_t error) override;
  void HandleEof() override {}
  int64_t GetFd() override;

  bool IsPending();

  // Looper thread only. A loop that woke to run tasks runs them first and
  // drains afterwards, before it waits again: the drain's system call then
  // stays out of the time from a post to its task.
  void SetDeferredDrain(bool deferred) { deferred_ = deferred; }
  // Drains a wake-up that HandleReadEvent noted; true when there was one.
  // The loop passes over its queue after this and before it waits, so that
  // a task posted while the wake-up was still pending is not left behind.
  bool FinishWake();
  // Looper thread only: read events handled so far, so that the looper can
  // leave its own wake-ups out of the work it counts.
  uint64_t read_events() const { return read_events_; }

 private:
  void Drain();

  void CloseDescriptor();

  // Held by Break, CreateBreaker and CloseBreaker. The looper's drain does
  // not take it: a poster holds it across its write, and a looper woken by
  // that write would otherwise sleep again until the poster lets go.
  std::recursive_mutex mutex_;
  std::atomic<bool> pending_{true};
  // Changed only while no loop serves the breaker.
  std::atomic<int> fd_{-1};
  // Looper thread only.
  bool deferred_ = false;
  bool woken_ = false;
  uint64_t read_events_ = 0;
};

}  // namespace zomirel
