/*
 * Tests the band gains at three levels. The table and band helpers are checked against values
 * worked out by hand, NsCore_ComputeGains is called directly on an instance whose denoiser fields
 * are set by the test, and synthetic noise and tones go through the whole suppressor to measure
 * levels in dB. The signal tests skip the settling time and allow for the delay of the overlap-add
 * before they measure.
 */
#include "modules/libAecmaec/NsBandGains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "modules/libAecmaec/NsInst.h"
#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace ns_band_gains_test {

using voice_test::MakeNs;
using voice_test::NsPtr;
using voice_test::ProcessAll;

// The small offset keeps the logarithm finite for a silent range, which reads as -90 dB.
double PowerDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  return 10.0 * std::log10(voice_test::MeanSquare(x.data() + from, to - from) + 1e-9);
}

TEST(NsBandGainsTest, LsaGainTable) {
  struct Case {
    float v, gain;
  };
  // 5.11 is the last computed entry, about 1.0005, and 5.12 the one fixed at 1; the tolerance of
  // 1e-4 is tight enough to tell them apart. Values outside the range must return the end entries.
  for (const Case& c : {Case{0.01f, 7.5305f}, Case{0.1f, 2.48796f}, Case{1.0f, 1.11593f}, Case{0.0f, 7.5305f},
                        Case{-3.0f, 7.5305f}, Case{5.11f, std::exp(-std::expint(-5.11f) / 2.0f)}, Case{5.12f, 1.0f},
                        Case{100.0f, 1.0f}}) {
    EXPECT_NEAR(Ns_LsaGain(c.v), c.gain, 1e-4) << c.v;
  }
}

TEST(NsBandGainsTest, BandTablesPlaceEveryBinBetweenTwoBands) {
  struct Case {
    int32_t rate, rows;
  };
  // 48000 has no layout of its own and checks the fallback to the 257-row table.
  for (const Case& c : {Case{8000, 65}, Case{16000, 129}, Case{32000, 257}, Case{48000, 257}}) {
    const NsBandTable* t = NsBands_TableForRate(c.rate);
    ASSERT_EQ(t->rows, c.rows);
    EXPECT_EQ(t->lower[0], 0);
    EXPECT_EQ(t->lower_weight[0], 1.0f);
    EXPECT_EQ(t->upper_weight[0], 0.0f);
    float last = 0.0f;
    for (int32_t i = 0; i < t->rows; ++i) {
      EXPECT_EQ(t->upper[i], t->lower[i] + 1);
      EXPECT_GE(t->lower[i], 0);
      // The gain code indexes 24-element arrays with these values, so 23 is the highest index
      // allowed.
      EXPECT_LE(t->upper[i], 23);
      EXPECT_FLOAT_EQ(t->lower_weight[i] + t->upper_weight[i], 1.0f);
      const float coordinate = static_cast<float>(t->lower[i]) + t->upper_weight[i];
      // Lower band plus upper weight restores the coordinate. Equality must pass, because the last
      // two rows of each table are the same.
      EXPECT_GE(coordinate, last) << c.rate << " row " << i;
      last = coordinate;
    }
    EXPECT_GT(last, 22.8f);
    EXPECT_LT(last, 23.0f);
  }
  // A whole coordinate belongs to the top of the band below it.
  const NsBandTable* t8 = NsBands_TableForRate(8000);
  EXPECT_EQ(t8->lower[56], 21);
  EXPECT_EQ(t8->upper_weight[56], 1.0f);
  EXPECT_NEAR(t8->upper_weight[1], 0.8036f, 1e-6);
}

TEST(NsBandGainsTest, TwentyMsBandsPairTheBins) {
  NsPtr ns = MakeNs(8000, 20);
  ASSERT_NE(ns, nullptr);
  const int32_t bins = ns->bin_count;  // 129
  std::vector<float> x(static_cast<size_t>(bins));
  for (int32_t k = 0; k < bins; ++k) x[static_cast<size_t>(k)] = static_cast<float>(k + 1);
  float bands[kNsBands];
  NsBands_Aggregate20ms(ns.get(), x.data(), bands);
  // Nothing is lost: the weights of every row sum to 1.
  EXPECT_NEAR(std::accumulate(bands, bands + kNsBands, 0.0), std::accumulate(x.begin(), x.end(), 0.0), 1e-2);
  // Row 0 puts bins 0 and 1 wholly in band 0, and row 1 adds 0.1964 of bins 2 and 3, so the band
  // holds 3 + 1.3748. Row 2 lies above 1 and adds nothing.
  EXPECT_FLOAT_EQ(bands[0], 1.0f + 2.0f + (1 - 0.8036f) * (3.0f + 4.0f));

  float flat[kNsBands];
  // With each band holding its own index, the expansion returns the coordinate of the row, which
  // can be compared with the table directly.
  for (int32_t b = 0; b < kNsBands; ++b) flat[b] = static_cast<float>(b);
  std::vector<float> out(static_cast<size_t>(bins), -1.0f);
  NsBands_Expand20ms(ns.get(), flat, out.data());
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(out[static_cast<size_t>(2 * i)], out[static_cast<size_t>(2 * i + 1)]);
  EXPECT_NEAR(out[2], 0.8036f, 1e-5);
  // Bin 128 is the unpaired last one, written by row 64.
  EXPECT_NEAR(out[128], 22.8837f, 1e-4);

  NsPtr ten = MakeNs(8000, 10);
  ASSERT_NE(ten, nullptr);
  NsBands_Expand10ms(ten.get(), flat, out.data());
  EXPECT_NEAR(out[1], 0.8036f, 1e-5);
  NsBands_Aggregate10ms(ten.get(), x.data(), bands);
  // A 10 ms frame at 8 kHz has 65 bins, so only that part of x is summed.
  EXPECT_NEAR(std::accumulate(bands, bands + kNsBands, 0.0), std::accumulate(x.begin(), x.begin() + 65, 0.0), 1e-2);
}

TEST(NsBandGainsTest, ApplyGainsDropsTheDc) {
  float packed[8] = {5, 6, 1, 2, 3, 4, 7, 8};
  // The 0.5 for DC must go unused, and the last gain belongs to the Nyquist value in slot 1: 6 x
  // 10 = 60. The pairs (1, 2), (3, 4) and (7, 8) take 2, 3 and 4.
  const float gains[5] = {0.5f, 2.0f, 3.0f, 4.0f, 10.0f};
  NsSpectrum_ApplyGains(packed, gains, 5);
  const float expected[8] = {0, 60, 2, 4, 9, 12, 28, 32};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(packed[i], expected[i]) << i;
}

// White noise alone ends at the floor of the level, about its suppression dB down.
TEST(NsBandGainsTest, WhiteNoiseIsSuppressedToTheFloor) {
  struct Case {
    int32_t rate;
    int16_t ms;
    int32_t level;
    float set_db;  // 0: from the level table
    double expected_db;
  };
  for (const Case& c : {Case{16000, 20, 3, 0, -20}, Case{16000, 10, 3, 0, -20}, Case{8000, 20, 0, 0, -12},
                        Case{32000, 20, 2, 0, -18}, Case{16000, 20, 3, 30, -30}}) {
    NsPtr ns = MakeNs(c.rate, c.ms);
    ASSERT_NE(ns, nullptr);
    Ns_Set_Level(ns.get(), c.level);
    if (c.set_db != 0) Ns_Set_SuppressionDb(ns.get(), c.set_db);
    const std::vector<int16_t> in = voice_test::WhiteNoise(static_cast<size_t>(c.rate) * 4, 1000, 21);
    const std::vector<int16_t> out = ProcessAll(ns.get(), in);
    // The first two of the four seconds are left out so the noise estimate can settle.
    const size_t from = static_cast<size_t>(c.rate) * 2;
    const double attenuation = PowerDb(out, from, in.size()) - PowerDb(in, from, in.size());
    // The lower levels underestimate the noise (scale 0.8), so some bands open now and then.
    EXPECT_NEAR(attenuation, c.expected_db, c.level >= 1 ? 1.5 : 2.5) << c.rate << "/" << c.ms << " level " << c.level;
    // The mean gain is an amplitude, so -20 dB corresponds to 0.1, accepted within 20 percent.
    EXPECT_NEAR(Ns_Get_MeanGain(ns.get()), std::pow(10.0, c.expected_db / 20), 0.2 * std::pow(10.0, c.expected_db / 20));
  }
}

// A tone that starts over settled noise passes whole while the estimator
// still knows only the noise (a tone that stays for seconds becomes noise).
TEST(NsBandGainsTest, AStrongToneStartingInNoisePasses) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  std::vector<int16_t> in = voice_test::WhiteNoise(16000 * 3, 100, 22);
  std::vector<int16_t> tone = voice_test::Tone(in.size(), 16000, 1000.0, 8000.0);
  // The first two seconds stay pure noise, so the tone begins exactly on a frame boundary at
  // sample 32000.
  std::fill(tone.begin(), tone.begin() + 32000, 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(in[i] + tone[i]);
  std::vector<int16_t> out(in.size());
  // Stops after 25 tone frames, half a second, before the estimator can take the tone for noise.
  for (size_t f = 0; f + 320 <= 32000 + 320 * 25; f += 320) {
    ASSERT_EQ(Ns_Process(ns.get(), in.data() + f, nullptr, out.data() + f, 320, nullptr), 0);
    if (f == 32000 + 320 * 10) {
      EXPECT_GT(ns->speech_presence[8], 0.9f);  // 1 kHz sits in band 8
      EXPECT_LT(ns->speech_presence[20], 0.01f);
    }
  }
  // The output lags by 192 samples: from the third tone frame on it is all tone.
  const size_t from = 32000 + 640 + 192, to = 32000 + 320 * 25;
  // The tone is measured 192 samples earlier than the output, so both ranges cover the same
  // stretch of signal.
  const double tone_db = PowerDb(tone, from - 192, to - 192);
  EXPECT_NEAR(PowerDb(out, from, to), tone_db, 0.5);
  EXPECT_GT(Ns_Get_SnrDb(ns.get()), 20.0f);
}

// Denoiser gains of 0.01 everywhere: each bin gain is capped by the floor
// and halved towards 0.01; the lowest three bins go to at most 0.01 x 0.3.
TEST(NsBandGainsTest, RnnCapsFollowASilentDenoiserFrame) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  ns->rnn_mode = 1;
  Ns_Set_MaxGainDb(ns.get(), 30);
  ns->floor_gain = std::pow(10.0f, -30.0f / 20.0f);
  std::fill(ns->rnn_average_gains, ns->rnn_average_gains + kRnnBinCount, 0.01f);
  ns->rnn_average = ns->rnn_average_gains;
  const int32_t bins = ns->bin_count;
  const int32_t n = ns->fft_size;
  // Power a million times the noise keeps the statistical gain near 1, so the denoiser caps decide
  // the result. packed starts at 1, so each slot ends up holding its bin's gain.
  std::vector<float> power(static_cast<size_t>(bins), 1e9f), noise(static_cast<size_t>(bins), 1e3f);
  std::vector<float> packed(static_cast<size_t>(n), 1.0f);
  NsCore_ComputeGains(power.data(), noise.data(), nullptr, ns->speech_presence, ns.get(), packed.data(), n);
  for (int32_t k = 3; k < bins - 1; ++k) {
    const float g = packed[static_cast<size_t>(2 * k)];
    // The floor of 0.0316 wins over the denoiser's 0.01 and is then halved to 0.0158, which is
    // still above the 0.01 limit.
    EXPECT_LE(g, 0.5f * ns->floor_gain + 1e-7f) << k;
    EXPECT_GE(g, 0.01f) << k;
  }
  // These bins are scaled once more, 0.3 x 0.0158, to about 0.0047.
  for (int32_t k = 1; k < 3; ++k) EXPECT_LE(packed[static_cast<size_t>(2 * k)], 0.01f);
  EXPECT_EQ(packed[0], 0.0f);
}

TEST(NsBandGainsTest, RnnNoiseRaiseFollowsTheDenoiser) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  ns->rnn_mode = 3;
  // One value for all entries makes the result independent of how bins map to denoiser entries, so
  // only the 500 Hz split shows.
  std::fill(ns->rnn_average_gains, ns->rnn_average_gains + kRnnBinCount, 0.2f);
  ns->rnn_average = ns->rnn_average_gains;
  const int32_t bins = ns->bin_count;
  std::vector<float> power(static_cast<size_t>(bins), 1e6f), noise(static_cast<size_t>(bins), 1.0f);
  std::vector<float> packed(static_cast<size_t>(ns->fft_size), 1.0f);
  NsCore_ComputeGains(power.data(), noise.data(), nullptr, ns->speech_presence, ns.get(), packed.data(), ns->fft_size);
  // At 31.25 Hz spacing the split falls at bin 16, so bin 3 lies below it and bin 100 above.
  EXPECT_FLOAT_EQ(noise[3], 1e6f * 0.81f);              // below 500 Hz: w = 0.9
  EXPECT_FLOAT_EQ(noise[100], 1e6f * 0.96f * 0.96f);    // above: w = 1 - r^2
}

}  // namespace
}  // namespace zomirel
