/*
 * Checks the 128-point transform against a flat impulse spectrum, a directly summed
 * double-precision DFT, its own inverse, several threads working at once, and a separately loaded
 * reference library. The random input comes from fixed seeds, so a failing case can be repeated.
 * The transforms work in place, hence the tests copy the signal before each call and keep the
 * original for comparison.
 */
#include "modules/libAecmaec/Fft128.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <random>
#include <vector>

#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace fft128_test {

using test::WebRtcOracle;

std::vector<float> Signal(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-20000.0f, 20000.0f);
  std::vector<float> v(kFft128Size);
  for (auto& x : v) x = value(rng);
  return v;
}

TEST(Fft128Test, InitAcceptsOnly128) {
  EXPECT_EQ(Fft128_Init(64), -1);
  EXPECT_EQ(Fft128_Init(128), 0);
  EXPECT_EQ(Fft128_Init(128), 0);
  // 0x10080 is 65664; its low 16 bits are 0x0080 = 128, so the size is accepted although the full
  // value is not 128.
  EXPECT_EQ(Fft128_Init(0x10080), 0) << "only the low 16 bits count";
  EXPECT_EQ(g_fft128_first_stage, &Fft128_FirstStage);
  EXPECT_EQ(g_fft128_backward_pre, &Fft128_BackwardPre);
  float in[kFft128Size] = {}, out[kFft128Size] = {};
  EXPECT_EQ(Fft128_ForwardScaled(in, out, 64), -1);
  EXPECT_EQ(Fft128_InverseScaled(in, out, 256), -1);
}

TEST(Fft128Test, ImpulseGivesAFlatSpectrum) {
  ASSERT_EQ(Fft128_Init(128), 0);
  std::vector<float> in(kFft128Size, 0.0f), out(kFft128Size);
  // With only sample 0 set, each cosine term is cos 0 = 1 and each sine term is 0, so DC, Nyquist
  // and all real parts equal 1/128 after the scaling.
  in[0] = 1.0f;
  ASSERT_EQ(Fft128_ForwardScaled(in.data(), out.data(), 128), 0);
  EXPECT_FLOAT_EQ(out[0], 1.0f / 128);
  EXPECT_FLOAT_EQ(out[1], 1.0f / 128);
  for (int k = 1; k < 64; ++k) {
    EXPECT_FLOAT_EQ(out[2 * k], 1.0f / 128) << k;
    EXPECT_NEAR(out[2 * k + 1], 0.0f, 1e-9f) << k;
  }
}

// Against a double-precision evaluation of the packed definition.
TEST(Fft128Test, ForwardMatchesTheDefinitionAndInverseUndoesIt) {
  ASSERT_EQ(Fft128_Init(128), 0);
  const std::vector<float> x = Signal(5);
  std::vector<float> spectrum = x;
  Fft128_Forward(spectrum.data());
  for (int k = 0; k <= 64; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < kFft128Size; ++j) {
      re += x[j] * std::cos(2 * M_PI * j * k / 128);
      im += x[j] * std::sin(2 * M_PI * j * k / 128);
    }
    // Bin 64 has to be read from element 1: 2 * k would be 128, one past the end of the array.
    const double got_re = k == 0 ? spectrum[0] : k == 64 ? spectrum[1] : spectrum[2 * k];
    EXPECT_NEAR(got_re, re, 0.5) << k;
    // Bins 0 and 64 of a real signal have no imaginary part, and the packed layout has no place
    // for one.
    if (k > 0 && k < 64) {
      EXPECT_NEAR(spectrum[2 * k + 1], im, 0.5) << k;
    }
  }
  std::vector<float> back = spectrum;
  Fft128_Inverse(back.data());
  // The unscaled pair returns 64 times the signal, so the tolerance of 0.02 per sample is
  // multiplied by 64 too.
  for (int j = 0; j < kFft128Size; ++j) EXPECT_NEAR(back[j], 64.0 * x[j], 64 * 0.02) << j;

  std::vector<float> scaled(kFft128Size), restored(kFft128Size);
  ASSERT_EQ(Fft128_ForwardScaled(x.data(), scaled.data(), 128), 0);
  ASSERT_EQ(Fft128_InverseScaled(scaled.data(), restored.data(), 128), 0);
  // The scaled pair cancels out: 1/128 going forward, then 2 x 64 coming back, gives 1.
  for (int j = 0; j < kFft128Size; ++j) EXPECT_NEAR(restored[j], x[j], 0.01) << j;
}

// Echo cancellers on several threads initialise and transform at once.
TEST(Fft128Test, ConcurrentInitAndTransformsAgree) {
  const std::vector<float> x = Signal(9);
  std::vector<float> expected = x;
  Fft128_Forward(expected.data());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference works because the threads are joined before these locals go away; the
    // signal and the expected spectrum are only read, and the counter is atomic.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Fft128_Init(128);
        std::vector<float> y = x;
        Fft128_Forward(y.data());
        // The comparison is exact on purpose: rebuilding the tables during another thread's
        // transform must not change a single bit.
        if (y != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The published 128-point transform (whose stages may be processor-specific
// variants) agrees to single-precision rounding, both ways.
TEST(Fft128Test, AgreesWithThePublishedTransform) {
  WebRtcOracle& oracle = WebRtcOracle::Get();
  if (!oracle.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle.error();
  auto init = oracle.Function<void (*)()>("aec_rdft_init");
  auto forward = oracle.Function<void (*)(float*)>("aec_rdft_forward_128");
  auto inverse = oracle.Function<void (*)(float*)>("aec_rdft_inverse_128");
  ASSERT_TRUE(init && forward && inverse);
  init();
  ASSERT_EQ(Fft128_Init(128), 0);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const std::vector<float> x = Signal(seed);
    std::vector<float> ours = x, theirs = x;
    Fft128_Forward(ours.data());
    forward(theirs.data());
    for (int i = 0; i < kFft128Size; ++i) ASSERT_NEAR(ours[i], theirs[i], 0.25) << "forward " << i;
    // The raw signal serves as a packed spectrum here, since any 128 floats form one; errors of
    // the forward transform therefore cannot leak into the inverse check.
    ours = x;
    theirs = x;
    Fft128_Inverse(ours.data());
    inverse(theirs.data());
    for (int i = 0; i < kFft128Size; ++i) ASSERT_NEAR(ours[i], theirs[i], 0.25) << "inverse " << i;
  }
}

}  // namespace
}  // namespace zomirel
