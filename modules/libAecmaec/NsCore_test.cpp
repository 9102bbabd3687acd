/*
 * Checks the frame pipeline from outside: the tests build instances with MakeNs and compare their
 * output, or fields of the instance, with values computed here. Switching suppression off turns
 * the pipeline into a plain delay, so framing and windowing can be judged on their own. The
 * howling and denoiser tests depend on state carried from frame to frame, so their frames must run
 * in order on one instance.
 */
#include "modules/libAecmaec/NsCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace ns_core_test {

using voice_test::MakeNs;
using voice_test::NsPtr;
using voice_test::ProcessAll;

// Tones between 200 Hz and 0.9 x Nyquist with scattered phases: every band
// holds power, and the windowed blocks carry almost no DC.
std::vector<int16_t> MultiTone(size_t count, int32_t rate) {
  std::vector<double> sum(count, 0.0);
  const int tones = 24;
  for (int t = 0; t < tones; ++t) {
    const double hz = 200.0 + (0.45 * rate - 200.0) * t / (tones - 1);
    // The sum is at most 24 x 400 = 9600, well inside 16 bits, so the cast after rounding cannot
    // overflow. The phase grows with t squared, which keeps the tones from peaking together.
    for (size_t i = 0; i < count; ++i) sum[i] += 400.0 * std::sin(2.0 * M_PI * hz * i / rate + 1.7 * t * t);
  }
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(std::lround(sum[i]));
  return out;
}

TEST(NsCoreTest, WindowRampsAreComplementary) {
  NsPtr ns = MakeNs(8000, 10);
  ASSERT_NE(ns, nullptr);
  struct W {
    const float* w;
    int32_t n, ramp;
  };
  // One 8000 Hz instance must hold all four sizes; each ramp is 3/8 of its window, as 48 of 128.
  for (const W& w : {W{ns->window128, 128, 48}, W{ns->window256, 256, 96}, W{ns->window512, 512, 192},
                     W{ns->window1024, 1024, 384}}) {
    EXPECT_EQ(w.w[0], 0.0f);
    // The window is applied twice, before and after the transform, so overlapping blocks add up to
    // the input only if the squares sum to 1. At i = 24 of a 48-sample ramp both values are sin(pi
    // / 4), and 0.5 + 0.5 = 1.
    for (int32_t i = 0; i < w.ramp; ++i) {
      EXPECT_NEAR(w.w[i], std::sin(M_PI * i / (2.0 * w.ramp)), 1e-6) << w.n << " " << i;
      // The falling part of one block and the rising part of the next.
      EXPECT_NEAR(w.w[i] * w.w[i] + w.w[w.n - w.ramp + i] * w.w[w.n - w.ramp + i], 1.0, 1e-6);
    }
    for (int32_t i = w.ramp; i < w.n - w.ramp; ++i) ASSERT_EQ(w.w[i], 1.0f);
  }
  // Both tables take 512 entries for a full turn: index 128 is a quarter turn and 256 a half.
  EXPECT_NEAR(ns->sin_table[128], 1.0f, 1e-7);
  EXPECT_NEAR(ns->cos_table[256], -1.0f, 1e-7);
}

TEST(NsCoreTest, SilenceWithoutReferenceGivesZeros) {
  for (int32_t rate : {8000, 16000, 32000}) {
    for (int16_t ms : {10, 20}) {
      NsPtr ns = MakeNs(rate, ms);
      ASSERT_NE(ns, nullptr);
      std::vector<int16_t> in(static_cast<size_t>(rate), 0);
      std::vector<int16_t> out = ProcessAll(ns.get(), in);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; })) << rate << "/" << ms;
    }
  }
}

// With suppression off every gain is 1: the output is the input delayed by
// the overlap R = N - L, less what the removed DC bin held.
TEST(NsCoreTest, UnitGainsDelayTheInputByTheOverlap) {
  struct Case {
    int32_t rate;
    int16_t ms;
    int32_t delay;
  };
  for (const Case& c : {Case{8000, 10, 48}, Case{8000, 20, 96}, Case{16000, 10, 96}, Case{16000, 20, 192},
                        Case{32000, 10, 192}, Case{32000, 20, 384}}) {
    NsPtr ns = MakeNs(c.rate, c.ms);
    ASSERT_NE(ns, nullptr);
    Ns_Set_Enable(ns.get(), 0);
    const size_t n = static_cast<size_t>(c.rate);
    const std::vector<int16_t> in = MultiTone(n, c.rate);
    const std::vector<int16_t> out = ProcessAll(ns.get(), in);
    double signal = 0.0, error = 0.0, worst = 0.0;
    // The first 100 ms are left out while the overlap fills. This start also exceeds the longest
    // delay plus one, so the unsigned index below cannot wrap.
    for (size_t i = static_cast<size_t>(c.rate / 10); i < n; ++i) {
      const double e = out[i] - in[i - static_cast<size_t>(c.delay)];
      signal += static_cast<double>(in[i]) * in[i];
      error += e * e;
      worst = std::max(worst, std::fabs(e));
    }
    // 40 dB means the error holds less than 1/10000 of the signal's energy; the limit on the worst
    // sample catches a single click that the sum would hide.
    EXPECT_GT(10.0 * std::log10(signal / error), 40.0) << c.rate << "/" << c.ms;
    EXPECT_LT(worst, 60.0) << c.rate << "/" << c.ms;
    // One sample earlier or later matches far worse.
    double shifted = 0.0;
    for (size_t i = static_cast<size_t>(c.rate / 10); i < n; ++i) {
      const double e = out[i] - in[i - static_cast<size_t>(c.delay) - 1];
      shifted += e * e;
    }
    EXPECT_GT(shifted, 100.0 * error);
  }
}

// Tapering each block spreads a constant into the bins beside DC, so dropping the DC bin leaves a
// remainder; the limit is 600 of 3000.
TEST(NsCoreTest, UnitGainsStillRemoveMostOfAConstantOffset) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  Ns_Set_Enable(ns.get(), 0);
  const std::vector<int16_t> in(16000, 3000);
  const std::vector<int16_t> out = ProcessAll(ns.get(), in);
  double mean = 0.0;
  for (size_t i = 3200; i < out.size(); ++i) mean += out[i];
  mean /= static_cast<double>(out.size() - 3200);
  EXPECT_LT(std::fabs(mean), 0.2 * 3000);
}

TEST(NsCoreTest, OutputMayOverwriteTheInput) {
  NsPtr a = MakeNs(16000, 10), b = MakeNs(16000, 10);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::vector<int16_t> in = voice_test::WhiteNoise(160 * 30, 800, 4);
  const std::vector<int16_t> ref = voice_test::WhiteNoise(in.size(), 300, 5);
  std::vector<int16_t> separate(160), in_place(160);
  // Both instances carry history, so they must see the same frames in the same order. The in-place
  // buffer is refilled each time because the previous call left its output there.
  for (size_t f = 0; f < 30; ++f) {
    std::copy(in.begin() + static_cast<long>(160 * f), in.begin() + static_cast<long>(160 * (f + 1)), in_place.begin());
    ASSERT_EQ(Ns_Process(a.get(), in.data() + 160 * f, ref.data() + 160 * f, separate.data(), 160, nullptr), 0);
    ASSERT_EQ(Ns_Process(b.get(), in_place.data(), ref.data() + 160 * f, in_place.data(), 160, nullptr), 0);
    ASSERT_EQ(separate, in_place) << f;
  }
}

TEST(NsCoreTest, HowlingModeWritesNoOutputAndKeepsTheActivityFlag) {
  NsPtr ns = MakeNs(16000, 10);
  ASSERT_NE(ns, nullptr);
  const std::vector<int16_t> in = voice_test::WhiteNoise(160, 1000, 3);
  std::vector<int16_t> ref(160);
  for (size_t i = 0; i < 160; ++i) ref[i] = static_cast<int16_t>(2 * in[i]);
  std::vector<int16_t> out(160, 0);
  uint32_t activity = 0;
  for (int f = 0; f < 10; ++f) Ns_Process(ns.get(), in.data(), ref.data(), out.data(), 160, &activity);
  ASSERT_EQ(activity, 1u);
  Ns_Set_HowlMode(ns.get(), 1);
  std::vector<int16_t> untouched(160, 1234);
  const float kept = ns->near_buffer[0];
  // 7 differs from the expected 1, so the check below proves that the stored flag is copied out
  // although no samples are written.
  activity = 7;
  const std::vector<int16_t> silence(160, 0);
  ASSERT_EQ(Ns_Process(ns.get(), silence.data(), silence.data(), untouched.data(), 160, &activity), 0);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](int16_t v) { return v == 1234; }));
  EXPECT_EQ(activity, 1u);
  EXPECT_EQ(ns->near_buffer[0], kept);  // buffers are not advanced
}

TEST(NsCoreTest, RnnModeTenOutputsTheDenoisersResynthesis) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(Ns_Set_RnnMode(ns.get(), 10, nullptr), 0);
  // A second denoiser runs beside the one in the instance. Both keep state, so they must start
  // fresh together and receive identical samples.
  std::unique_ptr<RnnDenoiseState, void (*)(RnnDenoiseState*)> own(RnnDenoise_Create(), RnnDenoise_Free);
  ASSERT_NE(own, nullptr);
  const std::vector<int16_t> in = voice_test::WhiteNoise(320 * 20, 2000, 5);
  std::vector<int16_t> out(320);
  uint32_t seed = 0;
  for (size_t f = 0; f < 20; ++f) {
    ASSERT_EQ(Ns_Process(ns.get(), in.data() + 320 * f, nullptr, out.data(), 320, nullptr), 0);
    std::vector<int16_t> expected(in.begin() + static_cast<long>(320 * f), in.begin() + static_cast<long>(320 * (f + 1)));
    for (int16_t& v : expected) {
      // The dither expected of the pipeline: a 31-bit generator whose top six bits give 0 to 63.
      // From seed 0 the first three states are 1, 69070 and 475628535, which add 0, 0 and 14. The
      // seed runs on across frames, and as the addend is not negative, just the upper end needs a
      // clamp.
      seed = (seed * 69069u + 1u) & 0x7fffffffu;
      v = static_cast<int16_t>(std::min<int32_t>(v + static_cast<int32_t>(seed >> 25), 32767));
    }
    // A 20 ms frame goes through the denoiser as two blocks of 160, in order.
    RnnDenoise_ProcessFrame(own.get(), expected.data(), expected.data(), nullptr, 1);
    RnnDenoise_ProcessFrame(own.get(), expected.data() + 160, expected.data() + 160, nullptr, 1);
    ASSERT_EQ(out, expected) << "frame " << f;
  }
  EXPECT_EQ(Ns_Get_RnnMode(ns.get()), 20);
  EXPECT_NE(ns->rnn_average, nullptr);
}

}  // namespace
}  // namespace zomirel
