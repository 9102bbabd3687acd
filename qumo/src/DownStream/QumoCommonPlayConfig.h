// The room's play configuration as every down stream receives it.
#pragma once

#include <cstdint>

namespace zomirel {

struct QumoCommonPlayConfig {
  static constexpr uint32_t kUnset = 4294967295u;

  uint32_t audio_min_cache = 300;  // ms; also the video cache time
  uint32_t max_cache = 2500;       // ms
  uint32_t cache_frame_count_high = 8;
  uint32_t cache_frame_count_low = 6;
  uint32_t audio_block = 250;  // ms
  uint32_t video_block = 600;  // ms
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 2;
  uint32_t switch_factor_by_number = 1;
  uint32_t switch_factor_by_cpu = 1;
  uint32_t expired_duration = kUnset;   // ms
  uint32_t peak_factor = kUnset;        // tenths
  uint32_t keep_factor = kUnset;        // tenths
  uint32_t limit_probability = kUnset;  // thousandths
};

}  // namespace zomirel
