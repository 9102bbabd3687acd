#include "qumo/src/QumoNetwork/QumoAudioPlayConfig.h"

#include <gtest/gtest.h>

#include "platform/ServiceConfig.h"

namespace zomirel {
namespace qumo_audio_play_config_test {

TEST(QumoAudioPlayConfigTest, RoleDefaultsFollowRoleApplicationSceneAndTerminal) {
  const PlayConfigAppIds ids{1001, 1002, 1003};
  struct Case {
    uint32_t role;
    uint32_t app_id;
    uint32_t scene;
    uint32_t terminal;
    uint32_t min, max, high, low;
  };
  const Case cases[] = {
      {21, 1001, 1, 2, 1500, 2500, 20, 15},  // audience of the first application
      {21, 1002, 1, 2, 700, 3500, 8, 6},     // audience elsewhere
      {21, 5555, 2, 2, 700, 3500, 8, 6},
      {20, 1002, 1, 2, 200, 1000, 8, 6},  // anchor of the second application
      {20, 1003, 2, 2, 300, 1200, 8, 6},  // third application, live scene
      {20, 1003, 1, 2, 200, 1200, 8, 6},  // third application, desktop
      {20, 1003, 1, 8, 100, 1200, 8, 6},  // third application, other terminal
      {20, 1001, 1, 2, 300, 2500, 8, 6},  // an anchor of the first is ordinary
      {20, 5555, 2, 2, 300, 2500, 8, 6},
  };
  for (const Case& c : cases) {
    QumoAudioPlayConfig config;
    config.sdk_app_id = c.app_id;
    config.scene = c.scene;
    config.terminal_type = c.terminal;
    // Whatever a reply left in the first six fields is rewritten.
    config.audio_block = 1;
    config.video_block = 2;
    config.expired_duration = 77;
    config.SetRoleDefaults(c.role, ids);
    SCOPED_TRACE(testing::Message() << "role " << c.role << " app " << c.app_id << " scene "
                                    << c.scene << " terminal " << c.terminal);
    EXPECT_EQ(config.audio_min_cache, c.min);
    EXPECT_EQ(config.max_cache, c.max);
    EXPECT_EQ(config.cache_frame_count_high, c.high);
    EXPECT_EQ(config.cache_frame_count_low, c.low);
    EXPECT_EQ(config.audio_block, 250u);
    EXPECT_EQ(config.video_block, 600u);
    EXPECT_EQ(config.expired_duration, 77u);
  }
}

TEST(QumoAudioPlayConfigTest, UnconfiguredIdsNeverMatchAnApplication) {
  // Without configured ids an application id of 0 is still ordinary.
  QumoAudioPlayConfig config;
  config.sdk_app_id = 0;
  config.SetRoleDefaults(21, PlayConfigAppIds{});
  EXPECT_EQ(config.audio_min_cache, 700u);
  config.SetRoleDefaults(20, PlayConfigAppIds{});
  EXPECT_EQ(config.audio_min_cache, 300u);
  EXPECT_EQ(config.max_cache, 2500u);

  const QumoAudioPlayConfig fresh;
  EXPECT_EQ(fresh.expired_duration, QumoAudioPlayConfig::kUnset);
  EXPECT_EQ(fresh.limit_probability, QumoAudioPlayConfig::kUnset);
  EXPECT_EQ(fresh.scene, 2u);
  EXPECT_EQ(fresh.frame_factor, 1u);
}

TEST(QumoAudioPlayConfigTest, IdsComeFromTheServiceConfiguration) {
  const auto config = platform::ServiceConfig::FromText(
      R"({"play_config": {"first_app_id": 11, "second_app_id": 22, "third_app_id": -3}})");
  ASSERT_TRUE(config && config->loaded());
  const PlayConfigAppIds ids = PlayConfigAppIds::FromConfig(*config);
  EXPECT_EQ(ids.first, 11u);
  EXPECT_EQ(ids.second, 22u);
  // A value that is no application id is left unconfigured.
  EXPECT_EQ(ids.third, 0u);
}

}  // namespace
}  // namespace zomirel
