// The network speed test as the room core drives it: one test at a time, on
// a thread of its own, with a result per tested access point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zomirel {

struct SpeedTestParam {
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  // Passed empty by the core.
  std::string text4;
  uint32_t terminalType = 0;
  uint32_t sdkVersion = 0;
};

// One tested access point; defined with the test itself.
struct QumoSpeedTestResult;

class QumoSpeedTestListener {
 public:
  virtual void onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished,
                                     uint32_t total) = 0;

 protected:
  // Held weakly by the test, never deleted through this interface.
  ~QumoSpeedTestListener() = default;
};

class QumoSpeedTest {
 public:
  virtual ~QumoSpeedTest() = default;

  virtual void SetListener(std::weak_ptr<QumoSpeedTestListener> listener) = 0;
  // Ignored while a test runs.
  virtual void Start(const SpeedTestParam& param) = 0;
  virtual void Stop() = 0;
};

}  // namespace zomirel
