#include "api/common/ZoCPusherUtil.h"

#include <gtest/gtest.h>

#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace zo_c_pusher_util_test {

TEST(ZoCPusherUtilTableTest, ResolutionPairsTurnByOrientation) {
  struct Case {
    int32_t code;
    int32_t orientation;
    int32_t expected;
  };
  const Case cases[] = {
      {30, 0, 31}, {31, 1, 30}, {3, 3, 0},  {16, 1, 13}, {0, 2, 3},   {13, 0, 16},
      {7, 0, 9},   {10, 3, 8},  {15, 1, 12}, {11, 4, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zof_get_resolution(c.code, c.orientation), c.expected) << c.code << "/" << c.orientation;
  }
}

TEST(ZoCPusherUtilTableTest, CodesWithoutAPairStayAndSaySo) {
  test::LogCapture log;
  EXPECT_EQ(zof_get_resolution(6, 0), 6);
  EXPECT_EQ(log.CountPrefix(kZoLogDebug, "resolution 6 needs no change"), 1);
  // Already portrait for a portrait orientation.
  EXPECT_EQ(zof_get_resolution(0, 1), 0);
  EXPECT_EQ(zof_get_resolution(31, 0), 31);
}

TEST(ZoCPusherUtilTableTest, SizesComeFromTheTableAndUnknownCodesLeaveTheOutputs) {
  int32_t width = 0;
  int32_t height = 0;
  zof_get_size(19, &width, &height);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 160);
  zof_get_size(31, &width, &height);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1088);
  zof_get_size(11, &width, &height);
  EXPECT_EQ(width, 240);
  EXPECT_EQ(height, 320);
  test::LogCapture log;
  for (int32_t code : {20, 25, 29, 32, -1}) {
    width = -7;
    height = -9;
    zof_get_size(code, &width, &height);
    EXPECT_EQ(width, -7) << code;
    EXPECT_EQ(height, -9) << code;
  }
  EXPECT_EQ(log.CountPrefix(kZoLogError, "invalid resolution"), 5);
}

TEST(ZoCPusherUtilTableTest, RotationCodesGiveImageOrientations) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 8}, {1, 1}, {2, 6}, {3, 3}, {7, 1}, {-1, 1}};
  for (const auto& [rotation, orientation] : cases) {
    EXPECT_EQ(ZoCPusherUtil::getImageOrientationFromRotation(rotation), orientation) << rotation;
  }
}

}  // namespace zo_c_pusher_util_test
}  // namespace zomirel::api
