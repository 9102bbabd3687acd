/*
 * Pins down the generator's exact sequence, levels, block joins and refusals. A helper builds a
 * configured and reset generator, and the tests then compare blocks with closed-form values, with
 * a second generator run another way, or with statistical bounds. Two generators with equal
 * settings produce equal samples because the seed is fixed, which is what makes the exact
 * comparisons possible.
 */
#include "modules/libAecmaec/SignalGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace signal_gen_test {

// Fields not passed in start at zero, so a tone made here has frequency 0 until toneHz is set and
// the generator is configured again. The chirp needs a nonzero toneParam before configuring and is
// set up by hand.
SignalGen Make(uint32_t mode, float levelDb, int32_t rate = 16000, int32_t channels = 1) {
  SignalGen gen{};
  gen.mode = mode;
  gen.levelDb = levelDb;
  gen.sampleRate = rate;
  gen.channels = channels;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  return gen;
}

TEST(SignalGenTest, FirstUniformValueFollowsTheFixedSeed) {
  uint32_t seed = kSignalGenSeed;
  float first = Noise_Uniform(&seed, -1.0f, 1.0f);
  // 13579 x 2045 + 1 = 27769056, which leaves 506080 modulo 2^20. Divided by 2^20 that is 0.4826,
  // or -0.0347 on the range -1 to 1.
  EXPECT_EQ(seed, 506080u);
  EXPECT_NEAR(first, -0.03471, 5e-5);

  SignalGen gen = Make(kSignalGenUniform, 0.0f);
  EXPECT_FLOAT_EQ(gen.gain, 32768.0f);
  int16_t out[2];
  SignalGen_Process(&gen, nullptr, 2, out);
  EXPECT_EQ(out[0], static_cast<int16_t>(first * 32768.0f));
  // A reset restarts the same sequence.
  SignalGen_Reset(&gen);
  int16_t again[2];
  SignalGen_Process(&gen, nullptr, 2, again);
  EXPECT_EQ(again[0], out[0]);
  EXPECT_EQ(again[1], out[1]);
}

TEST(SignalGenTest, DitherAtMinus85DbStaysWithinOneStep) {
  SignalGen gen = Make(kSignalGenUniform, -85.0f);
  EXPECT_NEAR(gen.gain, 1.843, 0.001);
  std::vector<int16_t> block(1000, 0);
  SignalGen_Process(&gen, block.data(), 1000, block.data());
  int counts[3] = {};
  for (int16_t v : block) {
    ASSERT_GE(v, -1);
    ASSERT_LE(v, 1);
    ++counts[v + 1];
  }
  // With a gain of 1.843, about 54% of the draws lie below 1 in magnitude and become 0, leaving
  // roughly 230 of 1000 for each of -1 and 1.
  for (int c : counts) EXPECT_GT(c, 100);
}

TEST(SignalGenTest, ChirpRunsForItsDurationInclusiveThenFallsSilent) {
  SignalGen gen{};
  gen.mode = kSignalGenChirp;
  gen.levelDb = -6.0f;
  gen.toneParam = 1.0f;
  gen.sampleRate = 16000;
  gen.channels = 1;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  // The fill value 123 shows that the silence after the sweep is really written.
  std::vector<int16_t> out(20000, 123);
  for (int at = 0; at < 20000; at += 500) SignalGen_Process(&gen, nullptr, 500, out.data() + at);
  EXPECT_EQ(gen.sampleCount, 16001);
  int nonZeroLate = 0;
  for (int i = 15900; i < 16001; ++i) nonZeroLate += out[i] != 0;
  EXPECT_GT(nonZeroLate, 50);
  for (int i = 16001; i < 20000; ++i) ASSERT_EQ(out[i], 0) << i;
  // The sweep starts at 0 Hz: the first samples change slowly.
  EXPECT_EQ(out[0], 0);
  // At k = 10 the phase is 9.8e-5 x 100 = 0.0098, which at a gain of about 16423 gives 161.
  EXPECT_LT(std::abs(out[10]), 200);
}

TEST(SignalGenTest, ToneMultipliesTheInputAtUnitGain) {
  SignalGen gen{};
  gen.mode = kSignalGenTone;
  // 32768 is 90.309 dB above 1, so this level brings the gain to 1.
  gen.levelDb = -90.309f;
  gen.toneHz = 1000.0f;
  gen.toneParam = 0.5f;
  gen.sampleRate = 8000;
  gen.channels = 1;
  gen.toneCombine = 1;
  SignalGen_Configure(&gen);
  SignalGen_Reset(&gen);
  EXPECT_NEAR(gen.gain, 1.0, 1e-4);
  std::vector<int16_t> io(64, 10000);
  SignalGen_Process(&gen, io.data(), 64, io.data());
  for (int i = 0; i < 64; ++i) {
    // i + 1 because the phase steps before the first sine. The tolerance covers the cut to whole
    // numbers and the float phase.
    double expected = 10000.0 * std::sin(0.5 + (i + 1) * 2 * M_PI * 1000 / 8000);
    ASSERT_NEAR(io[i], expected, 2.0) << i;
  }
  // Combining other than add or multiply leaves the output alone.
  gen.toneCombine = 2;
  int16_t untouched[4] = {7, 7, 7, 7};
  SignalGen_Process(&gen, untouched, 4, untouched);
  EXPECT_EQ(untouched[0], 7);
}

TEST(SignalGenTest, StereoPairsShareOneValueOfTheMonoSequence) {
  for (uint32_t mode : {kSignalGenGaussian, kSignalGenUniformPink, kSignalGenTone}) {
    SignalGen mono = Make(mode, -20.0f, 16000, 1);
    SignalGen stereo = Make(mode, -20.0f, 16000, 2);
    mono.toneHz = stereo.toneHz = 440.0f;
    // omega is computed while configuring, so the new toneHz would have no effect without this
    // second call. The seed and histories are untouched by it.
    SignalGen_Configure(&mono);
    SignalGen_Configure(&stereo);
    int16_t m[100], s[200];
    SignalGen_Process(&mono, nullptr, 100, m);
    SignalGen_Process(&stereo, nullptr, 200, s);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(s[2 * i], m[i]) << mode << ":" << i;
      ASSERT_EQ(s[2 * i + 1], m[i]) << mode << ":" << i;
    }
  }
}

TEST(SignalGenTest, ShapedNoiseJoinsAcrossBlocks) {
  for (uint32_t mode : {kSignalGenGaussianPink, kSignalGenUniformBrown, kSignalGenUniformLowPass}) {
    SignalGen whole = Make(mode, -30.0f);
    SignalGen parts = Make(mode, -30.0f);
    std::vector<int16_t> a(960), b(960);
    SignalGen_Process(&whole, nullptr, 960, a.data());
    // Six blocks of 160 must equal one of 960 exactly; a history or seed not carried over would
    // show at the first seam.
    for (int at = 0; at < 960; at += 160) SignalGen_Process(&parts, nullptr, 160, b.data() + at);
    EXPECT_EQ(a, b) << mode;
  }
}

TEST(SignalGenTest, AllPoleNoiseIsStableAtEveryRate) {
  SignalGen eight = Make(kSignalGenGaussianAllPole, -10.0f, 8000);
  // At -10 dB the level factor is 10^0 = 1, so the gain equals the table entry.
  EXPECT_FLOAT_EQ(eight.gain, 2665.06787f);
  for (int32_t rate : {8000, 16000, 24000, 32000, 44100, 48000}) {
    SignalGen gen = Make(kSignalGenGaussianAllPole, -30.0f, rate);
    ASSERT_EQ(gen.denominatorCount, 21);
    std::vector<int16_t> block(1000);
    double energy = 0;
    int peak = 0;
    for (int n = 0; n < 50; ++n) {
      SignalGen_Process(&gen, nullptr, 1000, block.data());
      // The first 40 blocks let the filter settle; the remaining 10 x 1000 samples explain the
      // divisor 10000 below.
      if (n < 40) continue;
      for (int16_t v : block) {
        energy += static_cast<double>(v) * v;
        peak = std::max(peak, std::abs(int{v}));
      }
    }
    double rmsDb = 10 * std::log10(energy / 10000) - 20 * std::log10(32768.0);
    EXPECT_LT(peak, 32767) << rate;
    // The rate gains put the 8000 Hz noise 10 dB below the level; the other
    // shapes stay within about 10 dB of that.
    EXPECT_GT(rmsDb, -30.0 - 10 - 12) << rate;
    EXPECT_LT(rmsDb, -30.0 - 10 + 12) << rate;
  }
}

TEST(SignalGenTest, RefusesBlocksBeyondItsWorkBuffers) {
  SignalGen gen = Make(kSignalGenUniformPink, -30.0f);
  std::vector<int16_t> block(kSignalGenMaxFiltered + 1, 5);
  // One value over the limit must be refused with the buffer untouched, while exactly 1024 is
  // accepted.
  EXPECT_EQ(SignalGen_Process(&gen, nullptr, kSignalGenMaxFiltered + 1, block.data()), kSignalGenBadLength);
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(SignalGen_Process(&gen, nullptr, kSignalGenMaxFiltered, block.data()), 0);
  // Mode 11 is past the last one: the call reports 0 but writes nothing.
  gen.mode = 11;
  block[0] = 5;
  EXPECT_EQ(SignalGen_Process(&gen, nullptr, 4, block.data()), 0);
  EXPECT_EQ(block[0], 5);
}

}  // namespace
}  // namespace zomirel
