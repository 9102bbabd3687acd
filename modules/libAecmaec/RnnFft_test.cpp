/*
 * Checks the transform against closed-form results and a direct double-precision DFT, and checks
 * how states are built, refused and shared. Most states sit in an FftPtr, which frees them through
 * RnnFft_Free; the one built in caller memory is freed by hand while its base is still alive.
 * Random input comes from a fixed seed, so runs repeat.
 */
#include "modules/libAecmaec/RnnFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace zomirel {
namespace rnn_fft_test {

struct FftDeleter {
  void operator()(RnnFftState* st) const { RnnFft_Free(st); }
};
using FftPtr = std::unique_ptr<RnnFftState, FftDeleter>;

TEST(RnnFftTest, ThreeHundredTwentyFactorsAsFiveThenThreeFours) {
  FftPtr st(RnnFft_Alloc(320, nullptr, nullptr, nullptr));
  ASSERT_NE(st, nullptr);
  // Each pair is a radix and the length left after it: 320 / 5 = 64, 64 / 4 = 16, 16 / 4 = 4, 4 /
  // 4 = 1.
  const int16_t expected[] = {5, 64, 4, 16, 4, 4, 4, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(st->factors[i], expected[i]) << i;
  EXPECT_FLOAT_EQ(st->scale, 1.0f / 320);
  EXPECT_EQ(st->shift, -1);
}

// Sizes with a prime factor above 5 fail; LeakSanitizer checks at exit that
// the failed attempts left nothing allocated.
TEST(RnnFftTest, SizesWithLargePrimeFactorsFailWithNothingLeft) {
  // 0 and -4 are refused on entry. The others fail in Factor, after the twiddles were allocated;
  // 4480 gets there only after the radices 4, 4, 4, 2 and 5, when 7 is left.
  for (int n : {7, 14, 4480, 22, 0, -4}) EXPECT_EQ(RnnFft_Alloc(n, nullptr, nullptr, nullptr), nullptr) << n;
}

TEST(RnnFftTest, ImpulseAndConstant) {
  FftPtr st(RnnFft_Alloc(320, nullptr, nullptr, nullptr));
  std::vector<RnnComplex> in(320, {0, 0}), out(320);
  in[0] = {1, 0};
  RnnFft_Forward(st.get(), in.data(), out.data());
  for (const RnnComplex& c : out) {
    EXPECT_NEAR(c.r, 1.0f / 320, 1e-7f);
    EXPECT_NEAR(c.i, 0.0f, 1e-7f);
  }
  std::fill(in.begin(), in.end(), RnnComplex{1, 0});
  RnnFft_Forward(st.get(), in.data(), out.data());
  EXPECT_NEAR(out[0].r, 1.0f, 1e-5f);
  // A constant lands wholly in bin 0; in the other bins the roots of unity cancel.
  for (int k = 1; k < 320; ++k) EXPECT_NEAR(std::hypot(out[k].r, out[k].i), 0.0f, 1e-5f) << k;
}

TEST(RnnFftTest, MatchesADirectTransformForEveryRadixMix) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  // 96 and 480 are the sizes here that find a 2 after two 4s and so take the swap in Factor; 15,
  // 30 and 60 mix the generic radices.
  for (int n : {2, 3, 4, 5, 8, 12, 15, 30, 60, 96, 320, 480}) {
    FftPtr st(RnnFft_Alloc(n, nullptr, nullptr, nullptr));
    ASSERT_NE(st, nullptr) << n;
    std::vector<RnnComplex> in(n), out(n), back(n);
    for (auto& c : in) c = {d(rng), d(rng)};
    RnnFft_Forward(st.get(), in.data(), out.data());
    for (int k = 0; k < n; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < n; ++j)
        acc += std::complex<double>(in[j].r, in[j].i) * std::polar(1.0, -2 * M_PI * j * k / n);
      acc /= n;
      ASSERT_NEAR(out[k].r, acc.real(), 1e-5) << n << " " << k;
      ASSERT_NEAR(out[k].i, acc.imag(), 1e-5) << n << " " << k;
    }
    // No division is needed on the way back, because the forward pass already scaled by 1/n.
    RnnFft_Inverse(st.get(), out.data(), back.data());
    for (int j = 0; j < n; ++j) {
      ASSERT_NEAR(back[j].r, in[j].r, 1e-5) << n;
      ASSERT_NEAR(back[j].i, in[j].i, 1e-5) << n;
    }
  }
}

// A second forward pass yields x[-i mod 320] / 320, so sample i is found at 320 - i, and sample 0
// stays in place.
TEST(RnnFftTest, ForwardTwiceReadBackwardsRestoresARealBlock) {
  FftPtr st(RnnFft_Alloc(320, nullptr, nullptr, nullptr));
  std::vector<RnnComplex> x(320), spectrum(320), twice(320);
  for (int i = 0; i < 320; ++i) x[i] = {static_cast<float>(std::sin(i * 0.37) * 1000), 0};
  RnnFft_Forward(st.get(), x.data(), spectrum.data());
  RnnFft_Forward(st.get(), spectrum.data(), twice.data());
  EXPECT_NEAR(320 * twice[0].r, x[0].r, 1e-2);
  for (int i = 1; i < 320; ++i) EXPECT_NEAR(320 * twice[320 - i].r, x[i].r, 1e-2) << i;
}

TEST(RnnFftTest, CallerMemoryAndSharedTwiddles) {
  size_t need = 0;
  // With no memory given, the call only reports the size it needs.
  EXPECT_EQ(RnnFft_Alloc(320, nullptr, &need, nullptr), nullptr);
  ASSERT_GE(need, sizeof(RnnFftState));
  std::vector<unsigned char> small(need - 1);
  size_t have = small.size();
  EXPECT_EQ(RnnFft_Alloc(320, small.data(), &have, nullptr), nullptr);
  EXPECT_EQ(have, need);
  FftPtr base(RnnFft_Alloc(640, nullptr, nullptr, nullptr));
  alignas(RnnFftState) unsigned char mem[sizeof(RnnFftState)];
  have = sizeof(mem);
  RnnFftState* half = RnnFft_Alloc(320, mem, &have, base.get());
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->shift, 1);
  EXPECT_EQ(half->twiddles, base->twiddles);
  std::vector<RnnComplex> in(320, {0, 0}), out(320);
  // An impulse at index 1 makes bin k equal to root k of 320, which the half-size state must pick
  // from every second entry of the 640 table.
  in[1] = {1, 0};
  RnnFft_Forward(half, in.data(), out.data());
  for (int k = 0; k < 320; ++k) {
    EXPECT_NEAR(out[k].r, std::cos(-2 * M_PI * k / 320) / 320, 1e-6);
    EXPECT_NEAR(out[k].i, std::sin(-2 * M_PI * k / 320) / 320, 1e-6);
  }
  // Frees only the permutation here: the twiddles belong to base and the struct lies in mem.
  RnnFft_Free(half);
  // 300 doubles to 600 and then 1200, so it never meets 640.
  EXPECT_EQ(RnnFft_Alloc(300, nullptr, nullptr, base.get()), nullptr);
}

}  // namespace
}  // namespace zomirel
