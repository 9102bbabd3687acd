#include "app/QumoCloudMixLayout.h"

#include <gtest/gtest.h>

namespace qumo_cloud_mix_layout_test {

using zomirel::api::QumoMixUser;
using zomirel::api::QumoRect;

QStringList Remotes(int count) {
  QStringList ids;
  for (int i = 1; i <= count; ++i) ids.append(QString("u%1").arg(i));
  return ids;
}

TEST(CloudMixLayoutTest, ModeZeroStopsAndTheServiceLaidModesCarryOnlyTheirMode) {
  EXPECT_EQ(QumoCloudMixConfig(0, 108, "me", {"me", "bob"}, {}), nullptr);
  for (int64_t mode : {2, 4}) {
    const auto config = QumoCloudMixConfig(mode, 108, "me", {"me", "bob"}, {});
    ASSERT_NE(config, nullptr);
    const zomirel::api::QumoTranscodingConfig defaults;
    EXPECT_EQ(config->mode, mode);
    EXPECT_EQ(config->appId, 0);
    EXPECT_EQ(config->videoWidth, defaults.videoWidth);
    EXPECT_EQ(config->videoHeight, defaults.videoHeight);
    EXPECT_EQ(config->videoBitrate, defaults.videoBitrate);
    EXPECT_EQ(config->videoGOP, defaults.videoGOP);
    EXPECT_TRUE(config->mixUsers.empty());
  }
}

TEST(CloudMixLayoutTest, CanvasByResolution) {
  struct Case {
    int64_t resolution;
    int32_t width, height, smallWidth, smallHeight, bitrate;
  } cases[] = {
      {3, 160, 160, 27, 48, 200},      {7, 480, 480, 72, 128, 600},     {56, 320, 240, 54, 96, 400},
      {62, 640, 480, 90, 160, 800},    {104, 336, 192, 54, 96, 400},    {108, 640, 368, 90, 160, 800},
      {110, 960, 544, 171, 304, 1000}, {112, 1280, 720, 180, 320, 1500},
      // Codes the settings never offer: a portrait canvas.
      {0, 720, 1280, 180, 320, 200},   {114, 720, 1280, 180, 320, 200}, {-1, 720, 1280, 180, 320, 200},
  };
  for (const Case& c : cases) {
    const auto config = QumoCloudMixConfig(1, c.resolution, "me", {"me", "bob"}, {});
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->videoWidth, c.width) << c.resolution;
    EXPECT_EQ(config->videoHeight, c.height) << c.resolution;
    EXPECT_EQ(config->videoBitrate, c.bitrate) << c.resolution;
    EXPECT_EQ(config->videoGOP, 1);
    EXPECT_EQ(config->videoFramerate, 15);
    EXPECT_EQ(config->audioSampleRate, 48000);
    EXPECT_EQ(config->audioBitrate, 64);
    EXPECT_EQ(config->audioChannels, 1);
    ASSERT_EQ(config->mixUsers.size(), 2u);
    EXPECT_EQ(config->mixUsers[1].rect.width, c.smallWidth) << c.resolution;
    EXPECT_EQ(config->mixUsers[1].rect.height, c.smallHeight) << c.resolution;
  }
}

// Seven remote members on 1280 x 720 (pictures 180 x 320): a row of five
// from the right edge at y = H - (h + 1), then two at y = H - 2 (h + 1).
TEST(CloudMixLayoutTest, SevenRemoteMembersMakeARowOfFiveAndARowOfTwo) {
  QStringList ids = Remotes(7);
  ids.insert(3, "me");  // wherever the local user comes, he is skipped
  const auto config = QumoCloudMixConfig(1, 112, "me", ids, {{"u4", "room-9"}});
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->mixUsers.size(), 8u);
  const QumoMixUser& local = config->mixUsers[0];
  EXPECT_EQ(local.userId, "me");
  EXPECT_EQ(local.zOrder, 0);
  EXPECT_EQ(local.rect, (QumoRect{0, 0, 1280, 720}));
  EXPECT_FALSE(local.roomID.has_value());
  const QumoRect expected[] = {{1095, 399, 180, 320}, {910, 399, 180, 320}, {725, 399, 180, 320},
                               {540, 399, 180, 320},  {355, 399, 180, 320}, {1095, 78, 180, 320},
                               {910, 78, 180, 320}};
  for (int i = 0; i < 7; ++i) {
    const QumoMixUser& user = config->mixUsers[i + 1];
    EXPECT_EQ(user.userId, QString("u%1").arg(i + 1).toStdString());
    EXPECT_EQ(user.zOrder, i + 1);
    EXPECT_EQ(user.rect, expected[i]) << i;
    EXPECT_EQ(user.streamType, zomirel::api::QumoMixUser().streamType);
    EXPECT_EQ(user.roomID.has_value(), i == 3) << i;
  }
  EXPECT_EQ(config->mixUsers[4].roomID, "room-9");
}

TEST(CloudMixLayoutTest, PlaceholderModeHidesTheIdsButStillFindsLinkedRooms) {
  const auto config = QumoCloudMixConfig(3, 108, "me", {"me", "bob", "ann", "me"}, {{"ann", "77"}});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->mode, 3);
  ASSERT_EQ(config->mixUsers.size(), 3u);
  EXPECT_EQ(config->mixUsers[0].userId, "$PLACE_HOLDER_LOCAL_MAIN$");
  EXPECT_EQ(config->mixUsers[1].userId, "$PLACE_HOLDER_REMOTE$");
  EXPECT_FALSE(config->mixUsers[1].roomID.has_value());
  EXPECT_EQ(config->mixUsers[2].userId, "$PLACE_HOLDER_REMOTE$");
  EXPECT_EQ(config->mixUsers[2].roomID, "77");
}

// Pictures that would start left of or above the canvas are moved in to 0;
// those wholly outside are left out; the ones that fit keep their places.
TEST(CloudMixLayoutTest, PicturesBeyondTheCanvasAreClampedOrLeftOut) {
  struct Case {
    const char* what;
    int64_t resolution;
    int remotes;
    std::vector<QumoRect> rects;  // the remote pictures, in order
  } cases[] = {
      // 960 x 544, pictures 171 x 304: the second row would start at
      // y = -66, the third lies wholly above.
      {"960x544", 110, 11,
       {{784, 239, 171, 304}, {608, 239, 171, 304}, {432, 239, 171, 304}, {256, 239, 171, 304},
        {80, 239, 171, 304}, {784, 0, 171, 304}, {608, 0, 171, 304}, {432, 0, 171, 304},
        {256, 0, 171, 304}, {80, 0, 171, 304}}},
      // 720 x 1280, pictures 180 x 320: the fourth of a row would start at
      // x = -20, the fifth lies wholly left.
      {"720x1280", 999, 7,
       {{535, 959, 180, 320}, {350, 959, 180, 320}, {165, 959, 180, 320}, {0, 959, 180, 320},
        {535, 638, 180, 320}, {350, 638, 180, 320}}},
  };
  for (const Case& c : cases) {
    const auto config = QumoCloudMixConfig(1, c.resolution, "me", Remotes(c.remotes), {});
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->mixUsers.size(), c.rects.size() + 1) << c.what;
    for (size_t i = 0; i < c.rects.size(); ++i) {
      const QumoMixUser& user = config->mixUsers[i + 1];
      EXPECT_EQ(user.rect, c.rects[i]) << c.what << " picture " << i;
      EXPECT_EQ(user.zOrder, static_cast<int32_t>(i + 1)) << c.what;
      EXPECT_LE(user.rect.x + user.rect.width, config->videoWidth) << c.what;
      EXPECT_LE(user.rect.y + user.rect.height, config->videoHeight) << c.what;
    }
  }
  // The member left out in the 720-wide canvas is the fifth.
  const auto portrait = QumoCloudMixConfig(1, 999, "me", Remotes(7), {});
  EXPECT_EQ(portrait->mixUsers[4].userId, "u4");
  EXPECT_EQ(portrait->mixUsers[5].userId, "u6");
}

}  // namespace qumo_cloud_mix_layout_test
