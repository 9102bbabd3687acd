// The most recent values of one figure, oldest first, never more than
// max_count of them after an Add.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace zomirel {

template <typename T>
class SlidingWindow {
 public:
  explicit SlidingWindow(uint32_t max_count) : max_count_(max_count) {}

  void Add(T value) {
    values_.push_back(value);
    while (values_.size() > max_count_) values_.pop_front();
  }
  void Clear() { values_.clear(); }
  size_t Count() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }
  T Newest() const { return values_.empty() ? T{} : values_.back(); }
  T Oldest() const { return values_.empty() ? T{} : values_.front(); }
  // i counts back from the newest value (0 = newest).
  T Back(size_t i) const { return values_[values_.size() - 1 - i]; }
  const std::deque<T>& Values() const { return values_; }

  // Every one of the last n values lies in lo..hi; false with fewer than n.
  bool AllInRange(size_t n, T lo, T hi) const {
    if (values_.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      const T v = Back(i);
      if (v < lo || v > hi) return false;
    }
    return true;
  }

  // Every one of the last n values is <= x (at_least false) or >= x.
  bool AllAtMost(size_t n, T x, bool at_least) const {
    if (values_.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      const T v = Back(i);
      if (at_least ? v < x : v > x) return false;
    }
    return true;
  }

  // Mean of the last n values, raised when they scatter.
  T MeanWithSpread(size_t n) const {
    if (n == 0 || values_.size() < n) return T{};
    double m = 0;
    double s = 0;
    MeanAndDeviation(n, &m, &s);
    if (s < 1.2) return static_cast<T>(m);
    if (s < 2.0) return static_cast<T>(m + 2);
    return static_cast<T>(m + 5);
  }

  // Mean and population standard deviation of the last n values (n <= count).
  void MeanAndDeviation(size_t n, double* mean, double* deviation) const {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(Back(i));
    const double m = n ? sum / static_cast<double>(n) : 0.0;
    double var = 0;
    for (size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(Back(i)) - m;
      var += d * d;
    }
    *mean = m;
    *deviation = n ? std::sqrt(var / static_cast<double>(n)) : 0.0;
  }

 private:
  uint32_t max_count_;
  std::deque<T> values_;
};

}  // namespace zomirel
