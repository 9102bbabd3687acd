/*
 * Checks the float filter with double coefficients against hand-computed references. Each test
 * builds a filter through Make and feeds it blocks, with the kept history linking one block to the
 * next. The refusal cases reuse one filter and change its mode between calls, so they depend on
 * their order.
 */
#include "modules/libAecmaec/IirFilterD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace zomirel {
namespace iir_filter_d_test {

std::unique_ptr<IirFilterD> Make(int32_t mode, std::initializer_list<double> b, std::initializer_list<double> a) {
  auto f = std::make_unique<IirFilterD>();
  f->mode = mode;
  f->nb = static_cast<int16_t>(b.size());
  f->na = static_cast<int16_t>(a.size());
  std::copy(b.begin(), b.end(), f->b);
  std::copy(a.begin(), a.end(), f->a);
  IirFilterD_Reset(f.get());
  return f;
}

TEST(IirFilterDTest, OnePoleIsOneStreamAcrossBlocksWithoutSaturation) {
  auto f = Make(kIirFilterModeDirect, {1.0}, {1.0, -0.9});
  double y = 0;
  for (int block = 0; block < 4; ++block) {
    float io[16];
    for (int i = 0; i < 16; ++i) io[i] = 30000.0f;
    ASSERT_EQ(IirFilterD_Process(f.get(), io, 16, io), 0);
    for (int i = 0; i < 16; ++i) {
      y = 30000.0 + 0.9 * y;
      ASSERT_NEAR(io[i], y, std::fabs(y) * 1e-6 + 1e-3) << block << ":" << i;
    }
  }
  // The feedback of 0.9 drives the output toward 30000 / (1 - 0.9) = 300000, far past the 16-bit
  // range.
  EXPECT_GT(y, 32767.0);  // float output is not limited to 16 bits
}

TEST(IirFilterDTest, FirFromInt16AndOtherModesRefused) {
  auto f = Make(kIirFilterModeFir, {0.25, 0.5, 0.25}, {1.0});
  const int16_t in[4] = {4, 0, 0, 8};
  float out[4];
  ASSERT_EQ(IirFilterD_ProcessInt16(f.get(), in, 4, out), 0);
  const float expected[4] = {1.0f, 2.0f, 1.0f, 2.0f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]);
  f->mode = kIirFilterModeSections;
  out[0] = 7.0f;
  EXPECT_EQ(IirFilterD_ProcessInt16(f.get(), in, 4, out), kIirFilterUnsupported);
  EXPECT_EQ(out[0], 7.0f);
  f->mode = kIirFilterModeFir;
  // Three taps keep two inputs ahead of the block, so a block as long as the whole history array
  // no longer fits.
  float big[kIirFilterHistory] = {};
  EXPECT_EQ(IirFilterD_Process(f.get(), big, kIirFilterHistory, big), kIirFilterBadLength);
}

}  // namespace
}  // namespace zomirel
