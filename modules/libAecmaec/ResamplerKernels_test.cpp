#include "modules/libAecmaec/ResamplerKernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zomirel {
namespace resampler_kernels_test {

TEST(ResamplerKernelsTest, Up2SettlesToAConstantOnBothPhases) {
  int32_t s[2] = {0, 0};
  std::vector<int16_t> in(400, 1000), out(800);
  Resampler_Up2(s, out.data(), in.data(), 400);
  EXPECT_EQ(out[798], 1000);
  EXPECT_EQ(out[799], 1000);
}

TEST(ResamplerKernelsTest, Up4RepeatsEachPhase) {
  int32_t s2[2] = {0, 0};
  int32_t s4[2] = {0, 0};
  std::vector<int16_t> in(50);
  for (int i = 0; i < 50; ++i) in[i] = static_cast<int16_t>(i * 300 - 7000);
  std::vector<int16_t> two(100), four(200);
  Resampler_Up2(s2, two.data(), in.data(), 50);
  Resampler_Up4(s4, four.data(), in.data(), 50);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(four[2 * i], two[i]) << i;
    EXPECT_EQ(four[2 * i + 1], two[i]) << i;
  }
}

TEST(ResamplerKernelsTest, Up2HQSaturatesInsteadOfWrapping) {
  int32_t s[6] = {};
  std::vector<int16_t> in(300), out(600);
  for (int i = 0; i < 300; ++i) in[i] = (i / 20) % 2 ? -32768 : 32767;
  Resampler_Up2HQ(s, out.data(), in.data(), 300);
  // A wrapped sample would show as a full-scale jump of the wrong sign in
  // the middle of a run.
  for (int i = 0; i < 600; ++i) {
    const int run_sign = (i / 40) % 2 ? -1 : 1;
    if (i % 40 > 20) {
      EXPECT_EQ(out[i] > 0 ? 1 : -1, run_sign) << i;
    }
  }
  std::vector<int16_t> neg(200, -32768), nout(400);
  int32_t t[6] = {};
  Resampler_Up2HQ(t, nout.data(), neg.data(), 200);
  for (int16_t v : nout) EXPECT_LE(v, 0);
  EXPECT_NEAR(nout.back(), -32768, 330);  // the notch's gain is just below 1
  bool clipped = false;
  for (int16_t v : out) clipped |= v == 32767 || v == -32768;
  EXPECT_TRUE(clipped);  // the square wave's overshoot hits the rails
}

TEST(ResamplerKernelsTest, IirFirAtPhaseZeroTakesTheCentreTap) {
  ResamplerState st;
  ASSERT_EQ(Resampler_Init(&st, 44100, 16000), 0);
  // Interpolate a known filtered block directly: with index 0 the phase is 0
  // and the window starts at the history; put one value at p[2].
  st.sFIR[0] = 0;
  int16_t* history = reinterpret_cast<int16_t*>(st.sFIR);
  for (int i = 0; i < 6; ++i) history[i] = 0;
  history[2] = 1000;
  int16_t in[1] = {0};
  int16_t out[1] = {0};
  Resampler_IirFir(&st, out, in, 1);
  // RSHR(1000 * 30078, 15) = 918
  EXPECT_EQ(out[0], ((1000 * 30078 >> 14) + 1) >> 1);
}

TEST(ResamplerKernelsTest, CountBelowOneWritesNothing) {
  ResamplerState st;
  ASSERT_EQ(Resampler_Init(&st, 48000, 16000), 0);
  const ResamplerState before = st;
  int16_t out[1] = {5};
  const int16_t in[1] = {1000};
  Resampler_DownFir(&st, out, in, 0);
  Resampler_IirFir(&st, out, in, 0);
  Resampler_CopySameRate(&st, out, in, 0);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
}

}  // namespace
}  // namespace zomirel
