// The lossy conditions of real networks the media benchmarks run: bursts,
// jitter, a slower link, heavy loss.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "service/NetworkSimulator.h"

namespace zomirel::bench {

// The simulator seeds of a `--seeds N,N,...` argument.
inline std::vector<uint32_t> SeedList(const std::string& list) {
  std::vector<uint32_t> seeds;
  for (size_t at = 0; at < list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    seeds.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at))));
    at = comma + 1;
  }
  return seeds;
}

struct NetworkCondition {
  const char* name = "";
  // Every path, each way.
  test::NetworkSimulatorConfig path;
  // The link between the sender and the service (bits per second; 0: none).
  uint64_t bottleneck_bps = 0;
};

inline std::vector<NetworkCondition> LossyConditions() {
  std::vector<NetworkCondition> list;
  NetworkCondition c;
  c.name = "10 % bursty (G-E)";
  c.path.bursty = true;
  // Bursts of 1 / 0.3 = 3.3 steps on average, a tenth of the time.
  c.path.bad_to_good = 0.3;
  c.path.good_to_bad = 0.1 * 0.3 / 0.9;
  c.path.good_loss = 0;
  c.path.bad_loss = 1;
  list.push_back(c);
  c = NetworkCondition();
  c.name = "10 % + 20 ms jitter";
  c.path.loss = 0.10;
  c.path.jitter_ms = 20;
  list.push_back(c);
  c.name = "10 % behind 2 Mbit/s";
  c.path.jitter_ms = 0;
  c.bottleneck_bps = 2000000;
  list.push_back(c);
  c.bottleneck_bps = 0;
  c.name = "20 %";
  c.path.loss = 0.20;
  list.push_back(c);
  c.name = "30 %";
  c.path.loss = 0.30;
  list.push_back(c);
  return list;
}

}  // namespace zomirel::bench
