// Smoke mode: with QUMO_BENCH_SMOKE=1 in the environment (the bench_smoke
// tests set it) a benchmark runs every path once, ours and the reference, on
// the least input, and still prints its figures, which then mean nothing:
// the point is that it still runs, under the sanitizers, and cannot rot
// unseen. Benchmarks ask Smoke() or SmokeOr(); nothing else reads the switch.
#pragma once

#include <cstdlib>
#include <cstring>

namespace zomirel::bench {

inline bool Smoke() {
  static const bool smoke = [] {
    const char* value = std::getenv("QUMO_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return smoke;
}

// `normal` in a real run, `least` in smoke mode.
template <typename T>
T SmokeOr(T normal, T least) {
  return Smoke() ? least : normal;
}

}  // namespace zomirel::bench
