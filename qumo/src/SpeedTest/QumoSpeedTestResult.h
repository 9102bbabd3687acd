// One tested access point as the speed test reports it.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct QumoSpeedTestResult {
  std::string ip;
  uint32_t rtt = 0;      // ms
  float upLoss = 0.0f;   // 0..1
  float downLoss = 0.0f; // 0..1
};

}  // namespace zomirel
