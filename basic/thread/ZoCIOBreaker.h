// Wakes an I/O looper out of its kqueue wait: a non-blocking pipe whose read
// end the looper's listener watches. Break may be called from any thread;
// everything else runs on the looper thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "basic/thread/ZoCIOEventDispatcher.h"

namespace zomirel {

class ZoCIOBreaker : public ZoCIOEventDispatcher {
 public:
  // Opens the pipe and asks for read events; the looper registers it.
  ZoCIOBreaker();
  ~ZoCIOBreaker() override;

  // Replaces the pipe; false (and logged) on failure, which leaves the
  // breaker pending so that Break does nothing.
  bool CreateBreaker();
  void CloseBreaker();

  // Puts one wake-up byte in the pipe unless one is there already.
  bool Break();

  // Drains the pipe.
  void HandleReadEvent() override;
  void HandleWriteEvent() override {}
  void HandleError(int32_t error) override;
  void HandleEof() override {}
  int64_t GetFd() override;

  bool IsPending();

 private:
  void ClosePipe();

  std::recursive_mutex mutex_;
  bool pending_ = true;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace zomirel
