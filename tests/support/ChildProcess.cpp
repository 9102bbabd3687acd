#include "tests/support/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace zomirel::test {

namespace {

// A child forked while other threads run inherits whatever locks they held
// (the allocator's, the logger's) and can hang on them at random.
// Threads of the process that the tests started: ThreadSanitizer keeps one of
// its own, which it stops around a fork.
#if defined(__SANITIZE_THREAD__)
#define QUMO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUMO_UNDER_TSAN 1
#endif
#endif

int ThreadCount() {
#if defined(QUMO_UNDER_TSAN)
  constexpr int kSanitizerThreads = 1;
#else
  constexpr int kSanitizerThreads = 0;
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8) - kSanitizerThreads;
  }
  return 0;
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  return RunInChildren({body}, limit)[0];
}

std::vector<ChildResult> RunInChildren(const std::vector<std::function<int()>>& bodies,
                                       std::chrono::milliseconds limit) {
  std::vector<ChildResult> results(bodies.size());
  // Tests of a suite share a process: a thread an earlier test let go of
  // may still be ending.
  int threads = ThreadCount();
  for (int i = 0; i < 300 && threads > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = ThreadCount();
  }
  if (threads > 1) {
    ADD_FAILURE() << "RunInChild called with " << threads
                  << " threads running; start them inside the child instead";
    return results;
  }
  fflush(nullptr);
  std::vector<pid_t> pids(bodies.size(), -1);
  for (size_t i = 0; i < bodies.size(); ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int code = bodies[i]();
      fflush(nullptr);
      _exit(code);
    }
    pids[i] = pid;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (pids[i] < 0) continue;
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pids[i], &status, WNOHANG);
      if (done == pids[i]) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], &status, 0);
        results[i].timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (results[i].timed_out) continue;
    if (WIFEXITED(status)) {
      results[i].exited = true;
      results[i].exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      results[i].signal = WTERMSIG(status);
    }
  }
  return results;
}

}  // namespace zomirel::test
