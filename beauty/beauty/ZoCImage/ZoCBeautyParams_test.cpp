/*
 * Checks the settings record, the first-use reports and the strength clamp with plain values;
 * events go to a local list instead of the report service. Several cases depend on the enum's
 * order, so inserting or moving a level changes the expected numbers here.
 */
#include "beauty/beauty/ZoCImage/ZoCBeautyParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace zomirel {
namespace zo_c_beauty_params_test {

TEST(ZoCBeautyParamsTest, NeedsSorraOnlyForTemplateFaceAndBodyLevels) {
  ZoCBeautyParams fresh;
  EXPECT_FALSE(fresh.needsSorra());
  ZoCBeautyParams skin;
  skin.beautyLevel = 0.5f;
  skin.whiteLevel = 0.5f;
  skin.ruddyLevel = 0.5f;
  // A filter strength and the three skin levels together must still not call for the face filter.
  skin.leftFilterStrength = 1;
  EXPECT_FALSE(skin.needsSorra());
  ZoCBeautyParams chin;
  chin.chinLevel = 0.1f;
  EXPECT_TRUE(chin.needsSorra());
  ZoCBeautyParams body;
  // A negative level counts as set. This is also the last level, so it checks the upper end of the
  // loop.
  body.thinShoulderLevel = -0.2f;
  EXPECT_TRUE(body.needsSorra());
  ZoCBeautyParams nan;
  nan.lipsThicknessLevel = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(nan.needsSorra());
  ZoCBeautyParams motion;
  motion.templatePath = "";
  EXPECT_TRUE(motion.needsSorra());
}

TEST(ZoCBeautyParamsTest, LevelAccessorReachesTheNamedField) {
  ZoCBeautyParams params;
  // Every field gets a different number, its position plus one, so two swapped table entries would
  // show: chin is eighth and must read 8.
  for (int i = 0; i < kZoCBeautyLevelCount; ++i) params.level(static_cast<ZoCBeautyLevel>(i)) = static_cast<float>(i + 1);
  EXPECT_EQ(1, params.beautyLevel);
  EXPECT_EQ(8, params.chinLevel);
  EXPECT_EQ(10, params.narrowFaceLevel);
  EXPECT_EQ(23, params.lipsThicknessLevel);
  EXPECT_EQ(27, params.thinShoulderLevel);
}

TEST(ZoCBeautyParamsTest, FirstUseOfEachLevelReportsItsEventOnce) {
  std::vector<int32_t> reported;
  ZoCBeautyReportFlags flags([&](int32_t event) { reported.push_back(event); });
  // A zero neither reports nor sets the flag, so a later real value can still be the first use.
  EXPECT_FALSE(flags.reportFirstUse(ZoCBeautyLevel::kWhite, 0));
  EXPECT_FALSE(flags.flag(ZoCBeautyLevel::kWhite));
  EXPECT_TRUE(flags.reportFirstUse(ZoCBeautyLevel::kBeauty, 0.3f));
  EXPECT_FALSE(flags.reportFirstUse(ZoCBeautyLevel::kBeauty, 0));
  EXPECT_FALSE(flags.reportFirstUse(ZoCBeautyLevel::kBeauty, 0.5f));
  EXPECT_EQ((std::vector<int32_t>{1202}), reported);
  EXPECT_TRUE(flags.reportFirstUse(ZoCBeautyLevel::kNoseSlim, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(1217, reported.back());

  // The whole table: every face level and the three skin levels once each,
  // the body levels never.
  reported.clear();
  // A new set of flags, because the first has already used up kBeauty and kNoseSlim.
  ZoCBeautyReportFlags all([&](int32_t event) { reported.push_back(event); });
  for (int i = 0; i < kZoCBeautyLevelCount; ++i) all.reportFirstUse(static_cast<ZoCBeautyLevel>(i), 0.4f);
  // 23 events for 27 levels, in enum order; the four body levels add nothing.
  const std::vector<int32_t> table = {1202, 1203, 1204, 1205, 1206, 1213, 1214, 1215, 1216, 1231, 1217, 1229,
                                      1230, 1218, 1219, 1220, 1221, 1222, 1223, 1224, 1225, 1226, 1227};
  EXPECT_EQ(table, reported);
  // Not flagged even though it was given 0.4, because a level without an event returns before the
  // flag is set.
  EXPECT_FALSE(all.flag(ZoCBeautyLevel::kLongLeg));
  EXPECT_FALSE(all.templatePath);
}

TEST(ZoCBeautyParamsTest, FilterStrengthIsClampedToTheUnitRange) {
  struct Case {
    float in;
    float out;
  };
  for (const Case& c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.4f, 0.4f}, Case{1.0f, 1.0f},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
    // Exact comparison works because an in-range value is returned unchanged and the others become
    // exactly 0 or 1.
    EXPECT_EQ(c.out, ZoCClampFilterStrength(c.in)) << c.in;
  }
}

}  // namespace zo_c_beauty_params_test
}  // namespace zomirel
