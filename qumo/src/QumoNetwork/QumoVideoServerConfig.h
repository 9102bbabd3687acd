// The capture settings the service's configuration reply gives for video.
#pragma once

#include <cstdint>

namespace zomirel {

struct QumoVideoServerConfig {
  uint32_t android_hw_vui = 0;
  uint32_t video_max_capture_fps = 0;
  uint32_t ios_using_low_complexity_beauty = 0;

  friend bool operator==(const QumoVideoServerConfig&, const QumoVideoServerConfig&) = default;
};

}  // namespace zomirel
