#include "modules/libAecmaec/AgcProfile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zomirel {
namespace {

TEST(AgcProfileTest, ClampOnlyProfileReportsBetweenUnityAndThirtyDecibels) {
  AgcGainProfile p{};
  const float params[4] = {-1, -1, -1, -1};
  ASSERT_EQ(AgcProfile_Set(&p, kAgcProfileClampOnly, params, 30.0f, 0.0f), 0);
  EXPECT_EQ(p.flags, 32);
  EXPECT_NEAR(p.maxGain, 31.6228f, 1e-3);
  EXPECT_FLOAT_EQ(p.minGain, 1.0f);
  struct Case {
    float in;
    float clamped;
    int32_t reported;
  } cases[] = {{0.5f, 1.0f, 65535}, {100.0f, p.maxGain, 2072398}, {2.0f, 2.0f, 131070}};
  for (const Case& c : cases) {
    float g = c.in;
    int32_t out = 0;
    AgcProfile_OutputGain(&p, &out, 0, &g);
    EXPECT_EQ(out, c.reported) << c.in;
    EXPECT_FLOAT_EQ(g, c.clamped);
    EXPECT_EQ(p.lastOutputGain, static_cast<float>(c.reported));
  }
  float nan_gain = std::nanf("");
  int32_t out = 0;
  AgcProfile_OutputGain(&p, &out, 0, &nan_gain);
  EXPECT_EQ(out, 65535);
}

TEST(AgcProfileTest, LimitsAndOtherProfiles) {
  AgcGainProfile p{};
  ASSERT_EQ(AgcProfile_Set(&p, -5, nullptr, 50.0f, -40.0f), 0);
  EXPECT_NEAR(p.maxGain, std::pow(10.0f, 36.0f / 20), 1e-3);  // capped at 36 dB
  EXPECT_NEAR(p.minGain, 0.1f, 1e-6);                           // floored at -20 dB
  ASSERT_EQ(AgcProfile_Set(&p, -5, nullptr, -30.0f, 0.0f), 0);
  EXPECT_FLOAT_EQ(p.minGain, p.maxGain);  // the minimum never exceeds the maximum
  const AgcGainProfile before = p;
  EXPECT_EQ(AgcProfile_Set(&p, 3, nullptr, 30.0f, 0.0f), -1);
  EXPECT_EQ(p.maxGain, before.maxGain);
  EXPECT_EQ(AgcProfile_BoostFactorNarrow(&p, 2, 1, 3), 1.0f);
  EXPECT_EQ(AgcProfile_BoostFactorWide(&p, 2, 1, 3), 1.0f);
  int32_t up = 9, taken = 9;
  EXPECT_EQ(AgcProfile_Step(&p, 1, &up, &taken, -20, -10), 0.0f);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(taken, 0);
}

TEST(AgcProfileTest, DbToGainRanges) {
  EXPECT_NEAR(AgcProfile_DbToGain(1.0f), 0.0562f, 1e-4);
  EXPECT_NEAR(AgcProfile_DbToGain(2.0f), 0.501f, 1e-3);
  EXPECT_NEAR(AgcProfile_DbToGain(-2.0f), 1.259f, 1e-3);
  EXPECT_NEAR(AgcProfile_DbToGain(0.0f), 1.0f, 1e-6);
  EXPECT_NEAR(AgcProfile_DbToGain(-1.0f), 17.78f, 0.01);
}

}  // namespace
}  // namespace zomirel
