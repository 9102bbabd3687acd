// Runs our code and a reference doing the same job in one process, in turns,
// and prints both and their ratio (ours / reference). Each of them runs in
// several rounds, alternating, so that a machine that slows down or speeds up
// meanwhile weighs on both; each round of ours is set against the reference
// round beside it, and the ratio quoted is the median of those pairs. In smoke
// mode (bench/BenchSmoke.h) each side runs one round of one operation.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/BenchSmoke.h"

namespace zomirel::bench {

struct Ratio {
  double ours = 0;       // nanoseconds per operation, median round
  double reference = 0;  // the same for the reference
  // The median of the rounds' own ratios when the rounds were paired, else
  // the ratio of the medians.
  double paired = 0;
  double paired_min = 0;  // the least and greatest of the rounds' own ratios
  double paired_max = 0;
  double ratio() const { return paired > 0 ? paired : reference > 0 ? ours / reference : 0; }
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double NanosPerOp(const std::function<void(int64_t)>& run, int64_t ops) {
  const auto start = std::chrono::steady_clock::now();
  run(ops);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ops);
}

inline void PrintRatio(const char* name, const Ratio& r, const char* unit = "ns/op") {
  std::printf("%-44s ours %10.1f %s   reference %10.1f %s   ratio %.2f%s\n", name, r.ours, unit,
              r.reference, unit, r.ratio(), Smoke() ? " (smoke run)" : "");
  std::fflush(stdout);
}

// `ours` and `reference` each run `ops` operations when called.
inline Ratio Compare(const char* name, int rounds, int64_t ops,
                     const std::function<void(int64_t)>& ours,
                     const std::function<void(int64_t)>& reference) {
  rounds = SmokeOr(rounds, 1);
  ops = SmokeOr<int64_t>(ops, 1);
  ours(ops / 10 + 1);  // warm caches and lazily made state
  reference(ops / 10 + 1);
  std::vector<double> a, b, pairs;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(NanosPerOp(ours, ops));
      b.push_back(NanosPerOp(reference, ops));
    } else {
      b.push_back(NanosPerOp(reference, ops));
      a.push_back(NanosPerOp(ours, ops));
    }
    pairs.push_back(a.back() / b.back());
  }
  Ratio r{Median(a), Median(b), Median(pairs), *std::min_element(pairs.begin(), pairs.end()),
          *std::max_element(pairs.begin(), pairs.end())};
  PrintRatio(name, r);
  return r;
}

}  // namespace zomirel::bench
