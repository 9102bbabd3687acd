/*
 * Checks the fixed-point resampler from the outside and through its state record. Some tests read
 * the fields that setup fills in, such as stage pointers, batch sizes and Q16 ratios, and so pin
 * down which path a rate pair takes. Others run signals through and check output counts, exact
 * samples, the effect of clearing and of empty calls, and the quality of a converted tone. Two
 * helpers serve them: one finds how many samples were written, the other measures how far a tone
 * is from a pure sine.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/SKP_Silk_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace skp_silk_resampler_test {

using State = SKP_Silk_resampler_state_struct;

// Samples the resampler writes for `in`, found by running it twice over
// buffers prefilled with two different markers: a slot is written only where
// both runs changed it.
int32_t WrittenCount(int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in) {
  // Thirty slots per input sample exceed the largest ratio, 192000 / 8000 = 24, so untouched
  // markers remain behind the output. Counting stops at the first slot where both buffers still
  // hold their marker; a real sample that happens to equal one marker still shows up in the other
  // buffer.
  std::vector<int16_t> a(in.size() * 30 + 16, 0x5A5A);
  std::vector<int16_t> b(a.size(), -0x3C3C);
  State s{};
  SKP_Silk_resampler_init(&s, in_rate, out_rate);
  SKP_Silk_resampler(&s, a.data(), in.data(), static_cast<int32_t>(in.size()));
  // Setting up again clears the history, so the second run produces the same samples as the first
  // and only the markers differ.
  SKP_Silk_resampler_init(&s, in_rate, out_rate);
  SKP_Silk_resampler(&s, b.data(), in.data(), static_cast<int32_t>(in.size()));
  int32_t n = 0;
  while (n < static_cast<int32_t>(a.size()) && !(a[n] == 0x5A5A && b[n] == -0x3C3C)) ++n;
  return n;
}

TEST(SilkResamplerCoreTest, RefusesRatesOutside8To192kHz) {
  struct Case {
    int32_t in, out, result;
  };
  const Case cases[] = {{7999, 48000, -1}, {48000, 7999, -1}, {192001, 48000, -1}, {48000, 192001, -1},
                        {0, 16000, -1},    {8000, 192000, 0},  {192000, 8000, 0}};
  for (const auto& c : cases) {
    State s;
    // Filling the record with a pattern shows that setup does not rely on zeroed memory and that a
    // refusal leaves no valid magic number behind.
    std::memset(&s, 0x55, sizeof(s));
    EXPECT_EQ(SKP_Silk_resampler_init(&s, c.in, c.out), c.result) << c.in << "->" << c.out;
    if (c.result != 0) {
      EXPECT_NE(s.magic_number, kSilkResamplerMagic);
      const int16_t in[480] = {1000};
      int16_t out[480];
      // A known fill value in every slot makes a single stray write visible.
      std::fill(std::begin(out), std::end(out), int16_t{77});
      EXPECT_EQ(SKP_Silk_resampler(&s, out, in, 480), -1);
      for (int16_t v : out) ASSERT_EQ(v, 77);
    }
  }
}

TEST(SilkResamplerCoreTest, StageChainsForTheRatesInUse) {
  struct Case {
    int32_t in, out;
    SilkResamplerCoreStage core;
    SilkResamplerStage up2;  // inside IIR_FIR, else null
    SilkResamplerStage pre, post;
    int32_t fracs, input2x, batch;
  };
  const auto hq = SKP_Silk_resampler_private_up2_HQ;
  const auto lq = SKP_Silk_resampler_up2;
  const auto iir = SKP_Silk_resampler_private_IIR_FIR;
  const auto fir = SKP_Silk_resampler_private_down_FIR;
  // The batch column counts samples at the core rate, after any pre stage: 192000 / 4 / 100 is
  // 480. The input2x column is 1 both for doubling, as in 8000 to 48000, and for halving, as in
  // 32000 to 8000.
  const Case cases[] = {
      {8000, 16000, SKP_Silk_resampler_private_up2_HQ_wrapper, nullptr, nullptr, nullptr, 0, 0, 80},
      {8000, 48000, iir, hq, nullptr, nullptr, 0, 1, 80},
      {8000, 44100, iir, hq, nullptr, nullptr, 0, 1, 80},
      {16000, 8000, fir, nullptr, nullptr, nullptr, 1, 0, 160},
      {16000, 32000, SKP_Silk_resampler_private_up2_HQ_wrapper, nullptr, nullptr, nullptr, 0, 0, 160},
      {16000, 48000, iir, hq, nullptr, nullptr, 0, 1, 160},
      {32000, 8000, fir, nullptr, nullptr, nullptr, 1, 1, 320},
      {32000, 16000, fir, nullptr, nullptr, nullptr, 1, 0, 320},
      {32000, 48000, iir, lq, nullptr, nullptr, 0, 1, 320},
      {44100, 8000, iir, nullptr, nullptr, nullptr, 0, 0, 441},
      {44100, 16000, iir, nullptr, nullptr, nullptr, 0, 0, 441},
      {44100, 32000, iir, nullptr, nullptr, nullptr, 0, 0, 441},
      {44100, 48000, iir, lq, nullptr, nullptr, 0, 1, 441},
      {48000, 8000, fir, nullptr, nullptr, nullptr, 1, 1, 480},
      {48000, 16000, fir, nullptr, nullptr, nullptr, 1, 0, 480},
      {48000, 32000, fir, nullptr, nullptr, nullptr, 2, 0, 480},
      {48000, 36000, fir, nullptr, nullptr, nullptr, 3, 0, 480},
      {48000, 44100, iir, lq, nullptr, nullptr, 0, 1, 480},
      {96000, 48000, SKP_Silk_resampler_copy, nullptr, SKP_Silk_resampler_down2, nullptr, 0, 0, 480},
      {192000, 16000, fir, nullptr, SKP_Silk_resampler_private_down4, nullptr, 1, 0, 480},
      {48000, 96000, SKP_Silk_resampler_copy, nullptr, nullptr, SKP_Silk_resampler_up2, 0, 0, 480},
      {16000, 192000, iir, hq, nullptr, SKP_Silk_resampler_private_up4, 0, 1, 160},
  };
  for (const auto& c : cases) {
    State s{};
    ASSERT_EQ(SKP_Silk_resampler_init(&s, c.in, c.out), 0);
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out));
    EXPECT_EQ(s.resampler_function, c.core);
    // Only the IIR_FIR core calls up2_function, and only rows that name a doubler compare it with
    // the record.
    if (c.core == iir) {
      EXPECT_EQ(c.up2 == nullptr ? nullptr : s.up2_function, c.up2);
    }
    EXPECT_EQ(s.down_pre_function, c.pre);
    EXPECT_EQ(s.up_post_function, c.post);
    // The phase count is read only by the down-FIR core, so other rows leave it out.
    if (c.core == fir) {
      EXPECT_EQ(s.FIR_Fracs, c.fracs);
    }
    EXPECT_EQ(s.input2x, c.input2x);
    EXPECT_EQ(s.batchSize, c.batch);
    // The record has to show the requested rates, even where pre or post stages make the core work
    // at lower ones.
    EXPECT_EQ(s.input_rate, c.in);
    EXPECT_EQ(s.output_rate, c.out);
  }
}

TEST(SilkResamplerCoreTest, FixedPointRatios) {
  State s{};
  SKP_Silk_resampler_init(&s, 16000, 48000);
  // The exact step is 2 * 16000 / 48000 * 65536 = 43690.67, since the input is doubled first; it
  // is rounded up.
  EXPECT_EQ(s.invRatio_Q16, 43691);
  SKP_Silk_resampler_init(&s, 44100, 48000);
  // Doubling first gives 88200 / 48000 * 65536 = 120422.4, rounded up.
  EXPECT_EQ(s.invRatio_Q16, 120423);
  SKP_Silk_resampler_init(&s, 48000, 16000);
  EXPECT_EQ(s.invRatio_Q16, 196608);
  SKP_Silk_resampler_init(&s, 48000, 96000);
  EXPECT_EQ(s.ratio_Q16, 131072);
  SKP_Silk_resampler_init(&s, 192000, 16000);
  // 65536 / 12 is 5461.33, rounded up so that 1920 inputs yield a full 160 outputs.
  EXPECT_EQ(s.ratio_Q16, 5462);
  EXPECT_EQ(s.batchSizePrePost, 1920);
}

TEST(SilkResamplerCoreTest, OutputCountsFollowTheRatio) {
  struct Case {
    int32_t in_rate, out_rate, in_count, out_count;
  };
  // The counts are blocks of 10 ms, apart from the 960 samples at 48 kHz, which take two core
  // batches and have to give exactly twice 160.
  const Case cases[] = {{44100, 48000, 441, 480}, {48000, 16000, 480, 160}, {48000, 16000, 960, 320},
                        {16000, 48000, 160, 480}, {96000, 48000, 960, 480}, {192000, 16000, 1920, 160},
                        {48000, 96000, 480, 960}, {48000, 44100, 480, 441}, {8000, 48000, 80, 480}};
  for (const auto& c : cases) {
    const auto in = test::SineS16(c.in_rate, 1, 1000.0, 12000, c.in_count);
    EXPECT_EQ(WrittenCount(c.in_rate, c.out_rate, in), c.out_count) << c.in_rate << "->" << c.out_rate;
  }
}

TEST(SilkResamplerCoreTest, EqualRatesCopy) {
  const auto in = test::NoiseS16(7, 1, 20000, 480);
  std::vector<int16_t> out(480);
  State s{};
  // At 32 kHz neither a pre nor a post stage is added, so the copy stage alone handles the block.
  ASSERT_EQ(SKP_Silk_resampler_init(&s, 32000, 32000), 0);
  ASSERT_EQ(SKP_Silk_resampler(&s, out.data(), in.data(), 480), 0);
  EXPECT_EQ(out, in);
}

// The pre stage alone does the work at 96 to 48 kHz: the result is the 2x
// down-sampler's, batch after batch.
TEST(SilkResamplerCoreTest, Downsampling96To48IsThePreStageInBatchesOf960) {
  // 2880 samples are three batches of 960. The reference runs the down-sampler once over all of
  // them, so equality shows that the pre stage history carries over from batch to batch.
  const auto in = test::NoiseS16(3, 1, 16000, 2880);
  State s{};
  ASSERT_EQ(SKP_Silk_resampler_init(&s, 96000, 48000), 0);
  EXPECT_EQ(s.batchSizePrePost, 960);
  std::vector<int16_t> out(1440);
  ASSERT_EQ(SKP_Silk_resampler(&s, out.data(), in.data(), 2880), 0);
  int32_t down[2] = {0, 0};
  std::vector<int16_t> expected(1440);
  SKP_Silk_resampler_down2(down, expected.data(), in.data(), 2880);
  EXPECT_EQ(out, expected);
}

TEST(SilkResamplerCoreTest, ClearEqualsAFreshInit) {
  // The pairs cover the different routes: interpolation after doubling or after the recursive
  // filter, the FIR with one or several phases, halving first, and the pre and post stages.
  const int32_t pairs[][2] = {{44100, 48000}, {48000, 16000}, {48000, 8000}, {16000, 48000}, {192000, 16000},
                              {16000, 192000}, {44100, 16000}, {48000, 32000}};
  const auto first = test::NoiseS16(11, 1, 20000, 1920);
  const auto second = test::SineS16(48000, 1, 440.0, 15000, 1920);
  for (const auto& p : pairs) {
    State used{};
    ASSERT_EQ(SKP_Silk_resampler_init(&used, p[0], p[1]), 0);
    // The largest ratio here is 12, from 16000 to 192000 Hz, so a factor of 13 leaves room. Both
    // runs into out_a have the same length, so nothing of the first one outlasts the second.
    std::vector<int16_t> out_a(1920 * 13), out_b(1920 * 13);
    SKP_Silk_resampler(&used, out_a.data(), first.data(), 1920);
    SKP_Silk_resampler_clear(&used);
    SKP_Silk_resampler(&used, out_a.data(), second.data(), 1920);
    State fresh{};
    SKP_Silk_resampler_init(&fresh, p[0], p[1]);
    SKP_Silk_resampler(&fresh, out_b.data(), second.data(), 1920);
    EXPECT_EQ(out_a, out_b) << p[0] << "->" << p[1];
    // Comparing whole records also catches leftover history that this particular output would not
    // reveal.
    EXPECT_EQ(std::memcmp(&used, &fresh, sizeof(State)), 0) << p[0] << "->" << p[1];
  }
}

TEST(SilkResamplerCoreTest, ZeroCountWritesNothingAndKeepsTheState) {
  // The first two pairs go straight to the core, which runs with a zero count and stores its
  // history back. The last two use pre or post stages, where the batch loop is not entered.
  const int32_t pairs[][2] = {{44100, 48000}, {48000, 16000}, {96000, 48000}, {16000, 192000}};
  const auto warm = test::NoiseS16(5, 1, 20000, 960);
  for (const auto& p : pairs) {
    State s{};
    SKP_Silk_resampler_init(&s, p[0], p[1]);
    std::vector<int16_t> out(960 * 13);
    SKP_Silk_resampler(&s, out.data(), warm.data(), 960);
    const State before = s;
    int16_t marker[4] = {9, 9, 9, 9};
    EXPECT_EQ(SKP_Silk_resampler(&s, marker, warm.data(), 0), 0);
    EXPECT_EQ(marker[0], 9);
    EXPECT_EQ(std::memcmp(&before, &s, sizeof(State)), 0) << p[0] << "->" << p[1];
  }
}

// Signal to noise-and-distortion of a tone: the best-fitting sine of that
// frequency is taken out and what remains is the error. `n` spans whole periods.
double ToneSinadDb(const int16_t* y, int32_t n, int32_t rate, double freq) {
  // Projects the signal on a sine and a cosine, so the delay of the filters does not matter. Over
  // whole periods the two are orthogonal, and 2 / n turns the sums into amplitudes.
  double sum_s = 0, sum_c = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double w = 2.0 * M_PI * freq * i / rate;
    sum_s += y[i] * std::sin(w);
    sum_c += y[i] * std::cos(w);
  }
  const double a = 2.0 * sum_s / n, b = 2.0 * sum_c / n;
  double signal = 0, error = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double w = 2.0 * M_PI * freq * i / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    error += (y[i] - fit) * (y[i] - fit);
  }
  // The lower bound on the error avoids a division by zero for a perfect fit.
  return 10.0 * std::log10(signal / std::max(error, 1e-9));
}

// A 1 kHz tone survives every conversion in use, after the filters settle.
TEST(SilkResamplerCoreTest, ToneSurvivesConversion) {
  const int32_t pairs[][2] = {{48000, 16000}, {48000, 8000}, {16000, 48000}, {8000, 48000}, {44100, 48000},
                              {48000, 44100}, {32000, 48000}, {96000, 48000}, {44100, 16000}, {16000, 192000}};
  for (const auto& p : pairs) {
    const int32_t in_count = p[0] / 2;  // 500 ms
    const int32_t out_count = p[1] / 2;
    const auto in = test::SineS16(p[0], 1, 1000.0, 16000, in_count);
    std::vector<int16_t> out(static_cast<size_t>(out_count) + 8);
    State s{};
    SKP_Silk_resampler_init(&s, p[0], p[1]);
    // Feeding 10 ms at a time, for example 441 samples in and 480 out, also checks that history
    // continues across calls; a break at each block edge would count as error.
    for (int32_t i = 0, o = 0; i < in_count; i += p[0] / 100, o += p[1] / 100) {
      SKP_Silk_resampler(&s, out.data() + o, in.data() + i, p[0] / 100);
    }
    // Skips the first 100 ms and measures the next 200 ms, which is 200 whole periods of the 1 kHz
    // tone at any of these rates.
    const int32_t skip = p[1] / 10;
    // The 4x post stage repeats samples, which costs some of the margin.
    const double floor_db = p[1] > 96000 ? 30.0 : 40.0;
    EXPECT_GT(ToneSinadDb(out.data() + skip, p[1] / 5, p[1], 1000.0), floor_db) << p[0] << "->" << p[1];
  }
}

}  // namespace
}  // namespace zomirel::audio
