// Order statistics the benchmarks print over runs and seeds.
#pragma once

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

}  // namespace zomirel::bench
