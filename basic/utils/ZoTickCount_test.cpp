/*
 * Tests tick readings and arithmetic against a fake clock, with the load tick moved to that
 * clock's time so that readings are exact numbers. The load tick is global to the process, so the
 * fixture restores it after each test.
 */
#include "basic/utils/ZoTickCount.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zo_tick_count_test {

class ZoTickCountTest : public ::testing::Test {
 protected:
  // The scale as a program loaded at the fake clock's current time has it.
  ZoTickCountTest() : saved_load_tick_(ZoTickCount::SetLoadTickForTesting(clock_.MonotonicMs())) {}
  ~ZoTickCountTest() override { ZoTickCount::SetLoadTickForTesting(saved_load_tick_); }

  // Must stay declared before saved_load_tick_, whose initializer reads this clock; members are
  // built in declaration order.
  zomirel::test::FakeClock clock_;
  uint64_t saved_load_tick_;
};

TEST_F(ZoTickCountTest, ReadingsStartNearTwoBillionAndZeroMeansUnset) {
  EXPECT_FALSE(ZoTickCount().IsSet());
  EXPECT_EQ(0u, ZoTickCount(false).Value());
  ZoTickCount tick(true);
  EXPECT_TRUE(tick.IsSet());
  EXPECT_EQ(ZoTickCount::kStartReading, tick.Value());

  clock_.AdvanceMs(250);
  EXPECT_EQ(250, static_cast<int64_t>(tick.Elapsed()));
  // Elapsed() reads the clock but leaves the stored value alone; only Refresh() moves it.
  EXPECT_EQ(ZoTickCount::kStartReading, tick.Value());
  tick.Refresh();
  EXPECT_EQ(ZoTickCount::kStartReading + 250, tick.Value());
  EXPECT_EQ(0, static_cast<int64_t>(tick.Elapsed()));
  // A reading taken later can be earlier than a value moved forward.
  EXPECT_EQ(-100, static_cast<int64_t>((tick + ZoTickCountDiff(100)).Elapsed()));
}

TEST_F(ZoTickCountTest, ArithmeticAndComparisons) {
  const ZoTickCount a = ZoTickCount::FromValue(1000);
  const ZoTickCount b = ZoTickCount::FromValue(1600);
  EXPECT_EQ(600, static_cast<int64_t>(b - a));
  EXPECT_EQ(-600, static_cast<int64_t>(a - b));
  EXPECT_EQ(b, a + ZoTickCountDiff(600));
  EXPECT_EQ(a, b - ZoTickCountDiff(600));
  EXPECT_EQ(b, a - ZoTickCountDiff(-600));

  ZoTickCount c = a;
  // A plain integer converts to ZoTickCountDiff: 1000 + 50 - 20 = 1030.
  c += 50;
  c -= ZoTickCountDiff(20);
  EXPECT_EQ(1030u, c.Value());

  EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a != b && a == a);
  EXPECT_FALSE(b < a || b <= a || a > b || a >= b || a == b);

  ZoTickCountDiff d(10);
  d += 5;
  d -= 3;
  // (10 + 5 - 3) * -4 = -48.
  d *= -4;
  EXPECT_EQ(-48, static_cast<int64_t>(d));
  const int64_t plain = ZoTickCountDiff(7);
  EXPECT_EQ(7, plain);
}

}  // namespace
