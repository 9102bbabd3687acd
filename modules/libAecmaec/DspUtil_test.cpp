/*
 * Checks the extreme search on an empty block, on one holding both 16-bit limits and on one
 * element, and the square root on exact and negative input. A count of 0 skips the loop, so the
 * null pointer is not read.
 */
#include "modules/libAecmaec/DspUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zomirel {
namespace dsp_util_test {

TEST(DspUtilTest, MinMaxInt16) {
  int16_t hi = 1, lo = 1;
  Dsp_MinMaxInt16(nullptr, 0, &hi, &lo);
  EXPECT_EQ(hi, -32768);
  EXPECT_EQ(lo, 32767);

  const int16_t block[] = {5, -32768, 12, 32767, -3};
  Dsp_MinMaxInt16(block, 5, &hi, &lo);
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32768);
  Dsp_MinMaxInt16(block + 2, 1, &hi, &lo);
  EXPECT_EQ(hi, 12);
  EXPECT_EQ(lo, 12);
}

TEST(DspUtilTest, SqrtFloat) {
  EXPECT_EQ(Dsp_SqrtFloat(2.25f), 1.5f);
  EXPECT_EQ(Dsp_SqrtFloat(0.0f), 0.0f);
  EXPECT_TRUE(std::isnan(Dsp_SqrtFloat(-1.0f)));
}

}  // namespace
}  // namespace zomirel
