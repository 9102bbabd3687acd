/*
 * Checks the proxy's size and bitrate arithmetic and the sliding window that the strategies keep
 * their statistics in. The expected values are literal numbers for chosen sizes and samples, so a
 * changed factor, floor or rounding shows up here.
 */
#include "qumo/src/Qos/QumoQosDef.h"

#include <gtest/gtest.h>

#include "qumo/src/Qos/SlidingWindow.h"

namespace zomirel {
namespace qumo_qos_def_test {

// 368 x 640 is stored as 640 x 368, so the unoriented call returns the long side first.
TEST(ZoResolutionProxy, PortraitProfileKeepsItsOrientationOnlyWhenAsked) {
  ZoResolutionProxy proxy;
  EXPECT_EQ(proxy.getDefaultBitrate(), 0u);  // nothing configured yet
  proxy.setResolutionProfile(368, 640);
  uint32_t w = 0;
  uint32_t h = 0;
  proxy.getCurrentSize(&w, &h, true);
  EXPECT_EQ(w, 368u);
  EXPECT_EQ(h, 640u);
  proxy.getCurrentSize(&w, &h, false);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 368u);
  EXPECT_EQ(proxy.getDefaultBitrate(), 485u * 1024);  // floor(sqrt(235520)) = 485
}

TEST(ZoResolutionProxy, ReferenceBitrates) {
  struct Case {
    uint32_t w, h, def, half, two_thirds, min;
  };
  // 1280 x 720: sqrt = 960; minimum max(0.2 x 983040, 107520) = 196608.
  // 176 x 144: sqrt(25344) = 159.2; minimum max(48844.8, 98304).
  // 640 x 480: sqrt = 554, d = 567296 > 512000: max(113459.2, 107520).
  const Case cases[] = {{1280, 720, 983040, 491520, 655360, 196608},
                        {176, 144, 162816, 81408, 108544, 98304},
                        {640, 480, 567296, 283648, 378197, 113459}};
  for (const auto& c : cases) {
    ZoResolutionProxy proxy;
    proxy.setResolutionProfile(c.w, c.h);
    EXPECT_EQ(proxy.getDefaultBitrate(), c.def) << c.w;
    EXPECT_EQ(ZoResolutionProxy::getHalfBitrate(c.w, c.h), c.half) << c.w;
    // For 640 x 480 the quotient is 378197.33 and the fraction is cut off.
    EXPECT_EQ(ZoResolutionProxy::getTwoThirdsBitrate(c.w, c.h), c.two_thirds) << c.w;
    EXPECT_EQ(ZoResolutionProxy::getMinBitrate(c.w, c.h), c.min) << c.w;
  }
  ZoResolutionProxy flat;
  flat.setResolutionProfile(1280, 0);
  // One zero side is enough for a default of 0.
  EXPECT_EQ(flat.getDefaultBitrate(), 0u);
}

TEST(SlidingWindow, KeepsTheNewestAndAnswersOverTheLastN) {
  SlidingWindow<uint8_t> w(3);
  EXPECT_FALSE(w.AllInRange(1, 0, 100));  // fewer than n
  EXPECT_EQ(w.MeanWithSpread(1), 0);
  // Four values go into three places, so the oldest one leaves.
  for (uint8_t v : {50, 1, 2, 3}) w.Add(v);
  ASSERT_EQ(w.Count(), 3u);  // 50 dropped
  EXPECT_EQ(w.Oldest(), 1);
  EXPECT_TRUE(w.AllInRange(3, 1, 3));
  EXPECT_FALSE(w.AllInRange(3, 2, 3));
  EXPECT_TRUE(w.AllAtMost(2, 3, false));
  // With true as the last argument 2 is no upper bound: the newest two are 2 and 3, and the call
  // still holds.
  EXPECT_TRUE(w.AllAtMost(2, 2, true));
  // Three values are held, so asking for four fails whatever the bound.
  EXPECT_FALSE(w.AllAtMost(4, 100, false));
  // {1, 2, 3}: mean 2, deviation 0.816 < 1.2: the mean.
  EXPECT_EQ(w.MeanWithSpread(3), 2);
  // {10, 10, 14}: mean 11.33, deviation 1.89: mean + 2.
  SlidingWindow<uint8_t> spread(3);
  for (uint8_t v : {10, 10, 14}) spread.Add(v);
  // 11.33 + 2 = 13.33, truncated.
  EXPECT_EQ(spread.MeanWithSpread(3), 13);
  // {0, 0, 9}: mean 3, deviation 4.24: mean + 5.
  SlidingWindow<uint8_t> wide(3);
  for (uint8_t v : {0, 0, 9}) wide.Add(v);
  EXPECT_EQ(wide.MeanWithSpread(3), 8);
}

}  // namespace
}  // namespace zomirel
