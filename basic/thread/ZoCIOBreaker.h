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

  // Drains the descriptor.
  void HandleReadEvent() override;
  void HandleWriteEvent() override {}
  void HandleError(int32_t error) override;
  void HandleEof() override {}
  int64_t GetFd() override;

  bool IsPending();

 private:
  void CloseDescriptor();

  // Held by Break, CreateBreaker and CloseBreaker. The looper's drain does
  // not take it: a poster holds it across its write, and a looper woken by
  // that write would otherwise sleep again until the poster lets go.
  std::recursive_mutex mutex_;
  std::atomic<bool> pending_{true};
  // Changed only while no loop serves the breaker.
  std::atomic<int> fd_{-1};
};

}  // namespace zomirel
