/*
 * Checks the 2:1 decimator on an odd length, on constant input and on a full-scale square wave,
 * comparing samples and all-pass states.
 */
#include "modules/libAecmaec/ResamplerDownBy2AllPass.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace resampler_down_by2_all_pass_test {

TEST(ResamplerDownBy2AllPassTest, OddLengthDropsTheLastSample) {
  const int16_t in[5] = {100, 200, 300, 400, 30000};
  // The -9 marks a slot that a two-sample output must leave alone.
  int16_t out[3] = {0, 0, -9};
  int32_t odd[2] = {0, 0};
  int32_t even[2] = {0, 0};
  int16_t out4[2];
  Resampler_DownBy2AllPass(odd, out, in, 5);
  Resampler_DownBy2AllPass(even, out4, in, 4);
  EXPECT_EQ(out[0], out4[0]);
  EXPECT_EQ(out[1], out4[1]);
  EXPECT_EQ(out[2], -9);
  EXPECT_EQ(odd[0], even[0]);
  EXPECT_EQ(odd[1], even[1]);
  // For one sample count / 2 is 0, so the loop does not run: the state stays zero and out[0] keeps
  // its earlier value.
  int32_t one[2] = {0, 0};
  Resampler_DownBy2AllPass(one, out, in, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(out[0], out4[0]);
}

TEST(ResamplerDownBy2AllPassTest, ConstantPassesAtUnitGain) {
  for (int16_t c : {int16_t{1000}, int16_t{-2500}, int16_t{7}}) {
    std::vector<int16_t> in(200, c), out(100);
    int32_t s[2] = {0, 0};
    Resampler_DownBy2AllPass(s, out.data(), in.data(), 200);
    EXPECT_NEAR(out.back(), c, 1) << c;
  }
}

TEST(ResamplerDownBy2AllPassTest, FullScaleSaturates) {
  std::vector<int16_t> in(400), out(200);
  for (int i = 0; i < 400; ++i) in[i] = (i / 40) % 2 ? -32768 : 32767;
  int32_t s[2] = {0, 0};
  Resampler_DownBy2AllPass(s, out.data(), in.data(), 400);
  bool hit_top = false;
  bool hit_bottom = false;
  for (int k = 0; k < 200; ++k) {
    const int run_sign = (k / 20) % 2 ? -1 : 1;
    // Input runs of 40 become output runs of 20; the first five outputs after each edge are left
    // out while the filter settles.
    if (k % 20 > 4) {
      EXPECT_EQ(out[k] > 0 ? 1 : -1, run_sign) << k;
    }
    hit_top |= out[k] == 32767;
    hit_bottom |= out[k] == -32768;
  }
  EXPECT_TRUE(hit_top);
  EXPECT_TRUE(hit_bottom);
}

}  // namespace
}  // namespace zomirel
