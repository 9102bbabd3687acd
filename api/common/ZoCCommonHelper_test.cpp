/*
 * Checks the helper's conversions, the phone check, the field copy and the version string through
 * its public static methods. The cases need no fixture, but the version is process-wide state, so
 * the case that sets it also empties it again. The phone check is driven mostly by made-up machine
 * names, with one call on the real one.
 */
#include "api/common/ZoCCommonHelper.h"

#include <gtest/gtest.h>

namespace zomirel::api {
namespace zo_c_common_helper_test {

TEST(ZoCCommonHelperTest, SampleRatesOutsideTheFiveKnownOnesNormalise) {
  for (int32_t rate : {8000, 16000, 32000, 44100, 48000}) {
    EXPECT_EQ(ZoCCommonHelper::convSampleRateEnum(rate), rate);
    EXPECT_EQ(ZoCCommonHelper::convSampleRateValue(rate), rate);
  }
  // Zero, a negative rate and rates between and above the five show that the two methods differ
  // only in their fallback.
  for (int32_t rate : {22050, 0, -8000, 96000}) {
    EXPECT_EQ(ZoCCommonHelper::convSampleRateEnum(rate), 48000) << rate;
    EXPECT_EQ(ZoCCommonHelper::convSampleRateValue(rate), 44100) << rate;
  }
}

TEST(ZoCCommonHelperTest, MachineCheckReadsThePhoneGenerationOnly) {
  struct Case {
    const char* machine;
    int32_t minimum;
    bool suitable;
  };
  // "iPhone10,3" guards against reading one digit only, which would give 1 and fail the minimum of
  // 7. The high minimum of 99 shows that names without the phone prefix skip the comparison.
  const Case cases[] = {
      {"iPhone7,2", 7, true}, {"iPhone6,1", 7, false}, {"iPhone10,3", 7, true},
      {"iPhone", 7, true},     // too short to carry a generation
      {"iPhoneX", 7, false},   // no number reads as generation 0
      {"x86_64", 99, true},    {"iPad8,1", 99, true},  {"", 7, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCCommonHelper::isSuitableMachineNamed(c.machine, c.minimum), c.suitable) << c.machine;
  }
  // This machine is no phone.
  EXPECT_TRUE(ZoCCommonHelper::isSuitableMachine(7));
}

TEST(ZoCCommonHelperTest, FieldsAreCopiedOnlyWhenTheSourceHasTheKey) {
  const platform::MediaDictionary source{{"width", int64_t{640}}, {"name", "cam"}};
  // The key already holds 1, so reading 640 afterwards proves that a copy overwrites.
  platform::MediaDictionary destination{{"w", int64_t{1}}};
  EXPECT_TRUE(ZoCCommonHelper::copyField(&destination, "w", source, "width"));
  EXPECT_EQ(std::get<int64_t>(destination["w"].v), 640);
  EXPECT_FALSE(ZoCCommonHelper::copyField(&destination, "h", source, "height"));
  EXPECT_EQ(destination.count("h"), 0u);
  EXPECT_EQ(destination.size(), 1u);
}

TEST(ZoCCommonHelperTest, AppVersionIsKeptAndEncodersAreNotForced) {
  ZoCCommonHelper::setAppVersion("3.1.4");
  EXPECT_EQ(ZoCCommonHelper::getAppVersion(), "3.1.4");
  ZoCCommonHelper::setAppVersion("");
  EXPECT_EQ(ZoCCommonHelper::getAppVersion(), "");
  EXPECT_FALSE(ZoCCommonHelper::forceSoftWareVideoEncoder());
  EXPECT_FALSE(ZoCCommonHelper::forceHardWareVideoEncoder());
}

}  // namespace zo_c_common_helper_test
}  // namespace zomirel::api
