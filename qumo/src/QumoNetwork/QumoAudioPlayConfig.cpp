/*
 * Chooses the starting buffer sizes for playing remote streams: by role first, then by application
 * id, and for the third application also by scene and terminal type. The ids are read from the
 * service configuration and handed to SetRoleDefaults, which compares them with the sdk_app_id
 * already in the struct, so the id, scene and terminal must be stored before it is called.
 */
#include "qumo/src/QumoNetwork/QumoAudioPlayConfig.h"

#include "platform/ServiceConfig.h"

namespace zomirel {
namespace {

// Audio blocking and video blocking thresholds that go with every default.
constexpr uint32_t kDefaultAudioBlock = 250;
constexpr uint32_t kDefaultVideoBlock = 600;
constexpr uint32_t kSceneLive = 2;
constexpr uint32_t kTerminalDesktop = 2;

// Out-of-range values become 0 instead of being truncated: -3 and 4294967296 both read as not
// configured.
uint32_t ReadAppId(const platform::ServiceConfig& config, const char* key) {
  const int64_t value = config.GetInt(key, 0);
  return value > 0 && value <= 0xFFFFFFFFll ? static_cast<uint32_t>(value) : 0;
}

// Without the zero check, an sdk_app_id of 0 would match an id that was never configured.
bool Is(uint32_t app_id, uint32_t configured) { return configured != 0 && app_id == configured; }

}  // namespace

PlayConfigAppIds PlayConfigAppIds::FromServiceConfig() {
  const std::shared_ptr<const platform::ServiceConfig> config = platform::ServiceConfig::Current();
  return config ? FromConfig(*config) : PlayConfigAppIds();
}

PlayConfigAppIds PlayConfigAppIds::FromConfig(const platform::ServiceConfig& config) {
  PlayConfigAppIds ids;
  ids.first = ReadAppId(config, "play_config.first_app_id");
  ids.second = ReadAppId(config, "play_config.second_app_id");
  ids.third = ReadAppId(config, "play_config.third_app_id");
  return ids;
}

void QumoAudioPlayConfig::SetRoleDefaults(uint32_t role, const PlayConfigAppIds& ids) {
  struct Cache {
    uint32_t min, max, high, low;
  };
  Cache cache{300, 2500, 8, 6};
  // Tested before the other ids, so an audience member of the second application gets 700 and
  // 3500, not 200 and 1000.
  if (role == kRoleAudience) {
    cache = Is(sdk_app_id, ids.first) ? Cache{1500, 2500, 20, 15} : Cache{700, 3500, 8, 6};
  } else if (Is(sdk_app_id, ids.second)) {
    cache = {200, 1000, 8, 6};
  } else if (Is(sdk_app_id, ids.third)) {
    if (scene == kSceneLive) {
      cache = {300, 1200, 8, 6};
    } else {
      cache = {terminal_type == kTerminalDesktop ? 200u : 100u, 1200, 8, 6};
    }
  }
  audio_min_cache = cache.min;
  max_cache = cache.max;
  cache_frame_count_high = cache.high;
  cache_frame_count_low = cache.low;
  audio_block = kDefaultAudioBlock;
  video_block = kDefaultVideoBlock;
}

}  // namespace zomirel
