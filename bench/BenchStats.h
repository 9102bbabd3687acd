// Order statistics the benchmarks print over runs and seeds, and the
// process's CPU time they divide by the work done.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zomirel::bench {

// The value at fraction `p` (0 = least, 1 = greatest) of `values`, nearest
// rank; 0 when there are none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// CPU time of every thread of this process so far, in milliseconds.
inline double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace zomirel::bench
