// Bit rate of what a sender has sent, checked against a maximum before each send.
#pragma once

#include <cstdint>
#include <mutex>

#include "basic/utils/RateStatistics.h"

namespace zomirel {

class BitrateCounter {
 public:
  explicit BitrateCounter(int64_t window_ms);
  ~BitrateCounter();

  BitrateCounter(const BitrateCounter&) = delete;
  BitrateCounter& operator=(const BitrateCounter&) = delete;

  // Whether sending size more bytes keeps the rate below the maximum. ratio is
  // written unless the window holds nothing (then anything may go); the
  // packet is not counted.
  bool CanSend(uint64_t size, float* ratio);
  int Update(int64_t bytes);
  void SetMaxRate(uint32_t max_rate_bps);
  bool SetWindowSize(int64_t window_ms);

 private:
  RateStatistics statistics_;
  int64_t window_ms_;
  uint32_t max_rate_bps_ = 0xFFFFFFFFu;
  std::mutex mutex_;
};

}  // namespace zomirel
