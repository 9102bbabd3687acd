// Smooths the jitter buffer's fill level (packets, Q8) for the decisions.
#pragma once

#include <cstdint>

namespace zomirel {

class BufferLevelFilter {
 public:
  BufferLevelFilter();
  virtual ~BufferLevelFilter() = default;

  virtual void Reset();
  // Time-stretched samples are taken off the level at once.
  virtual void Update(int32_t buffer_size_packets, int32_t time_stretched_samples, int32_t packet_len_samples);
  // Smooths more for a higher target.
  virtual void SetTargetBufferLevel(int32_t target_buffer_level);
  virtual int32_t filtered_current_level() const { return filtered_current_level_; }

  int32_t level_factor() const { return level_factor_; }

 private:
  int32_t level_factor_ = 253;
  int32_t filtered_current_level_ = 0;
};

}  // namespace zomirel
