/*
 * Checks the window sums, the truncated means and the handling of lengths, with windows short
 * enough to follow by hand.
 */
#include "modules/libAecmaec/MovingAverage.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace moving_average_test {

MovingAverage Make(int32_t length) {
  MovingAverage avg{};
  avg.length = length;
  MovingAverage_SetLength(&avg);
  MovingAverage_Reset(&avg);
  return avg;
}

TEST(MovingAverageTest, PushReturnsTheWindowSum) {
  MovingAverage avg = Make(3);
  const int16_t in[4] = {1, 1, 1, 0};
  // The fourth push replaces the first 1 with 0, so the sum falls to 2.
  const int32_t sums[4] = {1, 2, 3, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(MovingAverage_Push(&avg, in[i]), sums[i]);
}

TEST(MovingAverageTest, ProcessDividesByTheFullLength) {
  MovingAverage avg = Make(4);
  const int16_t in[7] = {4, 8, 12, 16, -32768, -32768, 3};
  int16_t out[7];
  MovingAverage_Process(&avg, in, 7, out);
  // The first means are low because the zeros from the reset count too: 4 / 4 = 1. The last is
  // -65517 / 4 = -16379.25, truncated toward zero.
  const int16_t expected[7] = {1, 3, 6, 10, -8183, -16377, -16379};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(MovingAverageTest, NewLengthAfterResetForgetsTheOldRing) {
  MovingAverage avg = Make(2);
  MovingAverage_Push(&avg, 100);
  MovingAverage_Push(&avg, 100);
  avg.length = 5;
  MovingAverage_SetLength(&avg);
  MovingAverage_Reset(&avg);
  EXPECT_FLOAT_EQ(avg.invLength, 0.2f);
  // An uncleared ring would have subtracted an old 100 here.
  EXPECT_EQ(MovingAverage_Push(&avg, 1), 1);
}

TEST(MovingAverageTest, LengthOutsideTheRingIsClamped) {
  EXPECT_EQ(Make(0).length, 1);
  EXPECT_EQ(Make(1000).length, kMovingAverageMaxLength);
}

}  // namespace
}  // namespace zomirel
