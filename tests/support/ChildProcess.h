// Runs a piece of a test in a child process, for restart and crash tests.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace zomirel::test {

struct ChildResult {
  bool exited = false;     // ended through exit()
  int exit_code = -1;      // valid when exited
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed after the time limit
};

// Forks, runs `body` in the child and ends the child with its return value
// (without running the parent's atexit handlers). Waits at most `limit`.
ChildResult RunInChild(const std::function<int()>& body,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// Forks one child per body, all before waiting for any, so they run at the
// same time; results come back in the order of the bodies.
std::vector<ChildResult> RunInChildren(const std::vector<std::function<int()>>& bodies,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zomirel::test
