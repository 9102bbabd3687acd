#include "platform/ThreadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zomirel::platform {

int64_t CurrentProcessId() {
  // Re-read after a fork: a child must not print its parent's id.
  static thread_local int64_t cached_pid = 0;
  static thread_local int64_t cached_for_tid = 0;
  const int64_t tid = CurrentThreadId();
  if (cached_for_tid != tid) {
    cached_pid = getpid();
    cached_for_tid = tid;
  }
  return cached_pid;
}

int64_t CurrentThreadId() { return static_cast<int64_t>(gettid()); }

int64_t MainThreadId() { return CurrentProcessId(); }

bool IsMainThread() { return CurrentThreadId() == CurrentProcessId(); }

}  // namespace zomirel::platform
