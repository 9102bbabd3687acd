#include "platform/ThreadIdentity.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace zomirel::platform {
namespace {

// Each id is asked of the kernel once and kept: every log line carries them,
// and a system call per line costs more than formatting it. A fork gives the
// child new ids, so a fork moves every kept id out of date.
std::atomic<uint64_t> g_fork_generation{1};
std::atomic<int64_t> g_pid{0};

void OnForkInChild() {
  g_pid.store(0, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

bool RegisterForkHandler() { return pthread_atfork(nullptr, nullptr, &OnForkInChild) == 0; }

uint64_t ForkGeneration() {
  static const bool registered = RegisterForkHandler();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

int64_t CurrentProcessId() {
  ForkGeneration();
  int64_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int64_t CurrentThreadId() {
  thread_local uint64_t kept_generation = 0;
  thread_local int64_t kept_tid = 0;
  const uint64_t generation = ForkGeneration();
  if (kept_generation != generation) {
    kept_tid = static_cast<int64_t>(gettid());
    kept_generation = generation;
  }
  return kept_tid;
}

int64_t MainThreadId() { return CurrentProcessId(); }

bool IsMainThread() { return CurrentThreadId() == CurrentProcessId(); }

}  // namespace zomirel::platform
