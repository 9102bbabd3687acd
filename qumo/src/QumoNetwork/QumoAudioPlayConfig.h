// How remote audio and video are buffered for playing: fifteen numbers the
// core keeps and hands to every down stream. Until the service's
// configuration reply arrives (and again at every entry and query), the
// first six come from built-in defaults chosen by role, application and
// scene.
#pragma once

#include <cstdint>

namespace zomirel {
namespace platform {
class ServiceConfig;
}

// Three application ids that have play defaults of their own; 0 is none.
// Read from the service configuration ("play_config.first_app_id",
// "play_config.second_app_id", "play_config.third_app_id").
struct PlayConfigAppIds {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t third = 0;

  // From the current service configuration.
  static PlayConfigAppIds FromServiceConfig();
  static PlayConfigAppIds FromConfig(const platform::ServiceConfig& config);
};

struct QumoAudioPlayConfig {
  static constexpr uint32_t kUnset = 0xFFFFFFFF;
  static constexpr uint32_t kRoleAudience = 21;

  uint32_t audio_min_cache = 300;  // ms
  uint32_t max_cache = 2500;       // ms
  uint32_t cache_frame_count_high = 8;
  uint32_t cache_frame_count_low = 6;
  uint32_t audio_block = 250;
  uint32_t video_block = 600;
  uint32_t sdk_app_id = 0;
  uint32_t terminal_type = 0;
  uint32_t scene = 2;
  // 3 while the down-stream map is large, else 1.
  uint32_t frame_factor = 1;
  // 0 or 3 after the low-performance switch.
  uint32_t cpu_frame_factor = 1;
  uint32_t expired_duration = kUnset;
  uint32_t peak_factor = kUnset;
  uint32_t keep_factor = kUnset;
  uint32_t limit_probability = kUnset;

  // Rewrites the first six fields with the defaults for `role`, using the
  // application id, scene and terminal type already stored here.
  void SetRoleDefaults(uint32_t role, const PlayConfigAppIds& ids);

  friend bool operator==(const QumoAudioPlayConfig&, const QumoAudioPlayConfig&) = default;
};

}  // namespace zomirel
