#include "qumo/src/Misc/ReceiveRateCounter.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zomirel {
namespace receive_rate_counter_test {

TEST(ReceiveRateCounterTest, ReportsTheSecondHighestSampleOfA900MsWindow) {
  test::FakeClock clock;
  ReceiveRateCounter counter;
  const uint64_t start = static_cast<uint64_t>(clock.MonotonicMs());
  EXPECT_EQ(0u, counter.Rate());  // opens the window
  // 1000 bytes every 10 ms: the first sample is 3 packets over 20 ms
  // (1200000), every later one 3 packets over 30 ms (800000).
  for (uint64_t t = 0; t <= 900; t += 10) counter.Add(start + t, 1000);
  clock.AdvanceMs(900);
  EXPECT_EQ(0u, counter.Rate());  // not yet past 900 ms
  clock.AdvanceMs(1);
  EXPECT_EQ(800000u, counter.Rate());
  // The next window has no samples yet: the last value stays.
  clock.AdvanceMs(1000);
  EXPECT_EQ(800000u, counter.Rate());
}

TEST(ReceiveRateCounterTest, ZeroUntilAWindowHeldTwoSamples) {
  test::FakeClock clock;
  ReceiveRateCounter counter;
  const uint64_t start = static_cast<uint64_t>(clock.MonotonicMs());
  counter.Rate();
  for (uint64_t t = 0; t <= 20; t += 10) counter.Add(start + t, 1000);  // one sample
  clock.AdvanceMs(2000);
  EXPECT_EQ(0u, counter.Rate());
}

TEST(ReceiveRateCounterTest, IgnoresZeroTimesSizesAndPacketsBeforeTheSample) {
  test::FakeClock clock;
  ReceiveRateCounter counter;
  counter.Rate();
  counter.Add(1000, 500);
  counter.Add(0, 500);
  counter.Add(1005, 0);
  counter.Add(999, 500);  // before the sample's start
  counter.Add(1010, 500);
  counter.Add(1020, 500);  // sample 1: 1500 / 20 × 8000 = 600000
  counter.Add(1030, 100);
  counter.Add(1040, 100);
  counter.Add(1050, 100);  // sample 2: 300 / 30 × 8000 = 80000
  clock.AdvanceMs(901);
  EXPECT_EQ(80000u, counter.Rate());
}

}  // namespace
}  // namespace zomirel
