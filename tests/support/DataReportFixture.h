// Fixture for tests of the data-report functions and the online-log monitor:
// its own HOME (the device id file), a fake clock, a fake channel in the
// process-wide record keeper, a reachable network, and the process-wide
// report state as a new process has it.
#pragma once

#include <gtest/gtest.h>

#include "platform/Reachability.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataReportChannel.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {

// Answers what the test sets, without asking the system.
class FakeReachability final : public platform::ReachabilitySource {
 public:
  bool DefaultRouteFlags(platform::ReachabilityFlags* out) override {
    out->reachable = reachable;
    return true;
  }
  bool reachable = true;
};

class DataReportTestBase : public ::testing::Test {
 protected:
  DataReportTestBase();
  ~DataReportTestBase() override;

  std::vector<DataReportPacket> Packets() const { return channel_.Packets(); }

  ScopedTestHome home_;
  FakeClock clock_;
  FakeReachability reachability_;
  ScopedDataReportChannel channel_;

 private:
  platform::ReachabilitySource* previous_reachability_ = nullptr;
};

}  // namespace zomirel::test
