// A ping tool that only writes down what the room core asks of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/SpeedTest/PingTool.h"

namespace zomirel::test {

// Keeps the name of each override called, in call order, and does no pinging itself. The policy
// given to SetPingPolicy is not kept. A mutex guards the list, so calls may arrive on another
// thread than the test's.
class FakePingTool : public PingTool {
 public:
  void Start() override { Add("Start"); }
  void Stop() override { Add("Stop"); }
  void SetPingPolicy(const PingPolicy&) override { Add("SetPingPolicy"); }
  void SignalTimeOut() override { Add("SignalTimeOut"); }
  void ReceiveServerPush() override { Add("ReceiveServerPush"); }
  void ReportPingResult() override { Add("ReportPingResult"); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Counts in the copy Calls() returns and takes no lock here: mutex_ is not recursive, and
  // Calls() locks it.
  size_t Count(const std::string& name) const {
    size_t count = 0;
    for (const std::string& call : Calls()) count += call == name ? 1 : 0;
    return count;
  }

 private:
  void Add(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(name);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace zomirel::test
