/*
 * Checks the resampler from the outside through Resampler_Init, Resampler_Process and
 * Resampler_Reset, and a few of its filter stages directly. Some tests read the state after Init
 * to see which kernel, coefficients and batch size a rate pair gets; others stream sine blocks
 * through that state and look at sample counts, level and continuity between calls. The rest cover
 * rejected rates, cleared states, zero-length input and full-scale samples. Where a call must
 * write nothing, the output is filled with marker values beforehand.
 */
#include "modules/libAecmaec/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/libAecmaec/ResamplerDownBy2AllPass.h"
#include "modules/libAecmaec/ResamplerKernels.h"

namespace zomirel {
namespace resampler_test {

// The phase is 0 at sample 0 and runs on without a break, so the tests can cut one vector into
// consecutive blocks. The amplitude must stay within 32767, or the rounded value no longer fits
// int16_t.
std::vector<int16_t> Sine(int rate, double hz, int count, double amplitude = 10000) {
  std::vector<int16_t> v(count);
  for (int i = 0; i < count; ++i) v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

// Samples before from are left out so that a filter's start-up does not count towards the level.
// Keep from below v.size(): the sum is divided by the number of samples that remain.
double Rms(const std::vector<int16_t>& v, size_t from) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(v.size() - from));
}

// One rate pair and the state fields Init must set for it; a null coefs means that Coefs itself
// must be null.
struct KernelCase {
  int in;
  int out;
  ResamplerKernel kernel;
  const int16_t* coefs;
  int fir_fracs;
  int input2x;
  int batch;
  int pre;
  int post;
};

TEST(ResamplerTest, InitChoosesKernelTableAndBatch) {
  // The batch is counted at the rate left after the pre-downsamplers: 96000 -> 16000 halves once
  // to 48000, so 10 ms are 480 samples and the 1:3 table does the rest. 16000 -> 192000 goes to
  // 48000 first and is then doubled twice. The 22050 row takes 441 samples, which is 20 ms at that
  // rate.
  const KernelCase cases[] = {
      {48000, 16000, Resampler_DownFir, kResampler1_3Coefs, 1, 0, 480, 0, 0},
      {44100, 16000, Resampler_IirFir, kResampler160_441Arma4Coefs, 0, 0, 441, 0, 0},
      {22050, 16000, Resampler_IirFir, kResampler320_441Arma4Coefs, 0, 0, 441, 0, 0},
      {44100, 8000, Resampler_IirFir, kResampler80_441Arma4Coefs, 0, 0, 441, 0, 0},
      {48000, 32000, Resampler_DownFir, kResampler2_3Coefs, 2, 0, 480, 0, 0},
      {32000, 24000, Resampler_DownFir, kResampler3_4Coefs, 3, 0, 320, 0, 0},
      {32000, 8000, Resampler_DownFir, kResampler1_2Coefs, 1, 1, 320, 0, 0},
      {48000, 8000, Resampler_DownFir, kResampler1_3Coefs, 1, 1, 480, 0, 0},
      {8000, 16000, Resampler_Up2HQWrapper, nullptr, 0, 0, 80, 0, 0},
      {16000, 48000, Resampler_IirFir, nullptr, 0, 1, 160, 0, 0},
      {96000, 16000, Resampler_DownFir, kResampler1_3Coefs, 1, 0, 480, 1, 0},
      {192000, 48000, Resampler_CopySameRate, nullptr, 0, 0, 480, 2, 0},
      {48000, 96000, Resampler_CopySameRate, nullptr, 0, 0, 480, 0, 1},
      {16000, 192000, Resampler_IirFir, nullptr, 0, 1, 160, 0, 2},
  };
  for (const KernelCase& c : cases) {
    ResamplerState st;
    ASSERT_EQ(Resampler_Init(&st, c.in, c.out), 0) << c.in << "->" << c.out;
    EXPECT_EQ(st.resampler_function, c.kernel) << c.in << "->" << c.out;
    // Compares addresses, so a copy of the table with equal contents would not pass.
    EXPECT_EQ(st.Coefs, c.coefs) << c.in << "->" << c.out;
    EXPECT_EQ(st.FIR_Fracs, c.fir_fracs) << c.in << "->" << c.out;
    EXPECT_EQ(st.input2x, c.input2x) << c.in << "->" << c.out;
    EXPECT_EQ(st.batchSize, c.batch) << c.in << "->" << c.out;
    EXPECT_EQ(st.nPreDownsamplers, c.pre) << c.in << "->" << c.out;
    EXPECT_EQ(st.nPostUpsamplers, c.post) << c.in << "->" << c.out;
    EXPECT_EQ(st.magic_number, kResamplerMagic);
  }
}

TEST(ResamplerTest, StagesAndRatios) {
  ResamplerState st;
  ASSERT_EQ(Resampler_Init(&st, 32000, 48000), 0);
  EXPECT_EQ(st.up2_function, Resampler_Up2);
  ASSERT_EQ(Resampler_Init(&st, 16000, 44100), 0);
  EXPECT_EQ(st.up2_function, Resampler_Up2HQ);
  ASSERT_EQ(Resampler_Init(&st, 96000, 16000), 0);
  EXPECT_EQ(st.down_pre_function, Resampler_DownBy2AllPass);
  ASSERT_EQ(Resampler_Init(&st, 192000, 48000), 0);
  EXPECT_EQ(st.down_pre_function, Resampler_Down4);
  // 480 samples per batch, times 4 for the two halvings in front of the kernel.
  EXPECT_EQ(st.batchSizePrePost, 1920);
  // inv is in / out and ratio is out / in, both in Q16 and rounded up: 48000 / 16000 gives 3 *
  // 65536 = 196608, and 16000 / 192000 gives 5461.33, so 5462. In the two upsampling rows inv is
  // twice the quotient: 16000 / 48000 is 21845.33, doubled 43690.67, so 43691. An inv of -1 or a
  // ratio of 0 marks a value the row does not check.
  struct {
    int in, out, inv, ratio;
  } ratios[] = {{16000, 48000, 43691, 0}, {44100, 48000, 120423, 0}, {48000, 16000, 196608, 0},
                {48000, 96000, -1, 131072}, {192000, 16000, -1, 5462}};
  for (const auto& r : ratios) {
    ASSERT_EQ(Resampler_Init(&st, r.in, r.out), 0);
    if (r.inv >= 0) {
      EXPECT_EQ(st.invRatio_Q16, r.inv) << r.in << "->" << r.out;
    }
    if (r.ratio > 0) {
      EXPECT_EQ(st.ratio_Q16, r.ratio) << r.in << "->" << r.out;
    }
  }
}

TEST(ResamplerTest, OutputCountsPerTenMilliseconds) {
  struct {
    int in, out, n_in, n_out;
  } cases[] = {{48000, 16000, 480, 160},  {44100, 16000, 441, 160}, {22050, 16000, 441, 320},
               {96000, 16000, 960, 160},  {192000, 48000, 1920, 480}, {44100, 48000, 441, 480},
               {16000, 48000, 160, 480},  {32000, 48000, 320, 480}, {48000, 96000, 480, 960},
               {16000, 192000, 160, 1920}, {8000, 16000, 80, 160},   {32000, 8000, 320, 80}};
  for (const auto& c : cases) {
    // One state serves all 20 blocks, so the history left by each call feeds the next.
    ResamplerState st;
    ASSERT_EQ(Resampler_Init(&st, c.in, c.out), 0);
    const std::vector<int16_t> in = Sine(c.in, 440, c.n_in * 20);
    // Exactly sized: AddressSanitizer reports any write past the stated count.
    std::vector<int16_t> out(static_cast<size_t>(c.n_out) * 20);
    for (int b = 0; b < 20; ++b)
      ASSERT_EQ(Resampler_Process(&st, out.data() + b * c.n_out, in.data() + b * c.n_in, c.n_in), 0);
    // A 440 Hz tone keeps its level through every conversion.
    const double gain = Rms(out, out.size() / 2) / Rms(in, in.size() / 2);
    // Both levels come from the second half of the signal, past the start of the filters.
    EXPECT_NEAR(gain, 1.0, 0.06) << c.in << "->" << c.out;
  }
}

// Equal rates must give the input back sample for sample, with no filter delay.
TEST(ResamplerTest, EqualRatesCopy) {
  ResamplerState st;
  ASSERT_EQ(Resampler_Init(&st, 16000, 16000), 0);
  const std::vector<int16_t> in = Sine(16000, 1000, 160);
  std::vector<int16_t> out(160);
  ASSERT_EQ(Resampler_Process(&st, out.data(), in.data(), 160), 0);
  EXPECT_EQ(out, in);
}

TEST(ResamplerTest, RatesOutOfRangeFailWithAClearedState) {
  // One step outside either end of the range, once on the input side and once on the output side.
  for (auto rates : {std::pair{7999, 16000}, std::pair{16000, 192001}, std::pair{192001, 48000},
                     std::pair{48000, 7999}}) {
    ResamplerState st;
    // With this fill, the zeros compared below can only have been written by Init.
    std::memset(&st, 0x5A, sizeof(st));
    EXPECT_EQ(Resampler_Init(&st, rates.first, rates.second), -1);
    ResamplerState zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof(st)), 0);
    std::vector<int16_t> in(160, 100), out(160, 7);
    EXPECT_EQ(Resampler_Process(&st, out.data(), in.data(), 160), -1);
    EXPECT_EQ(out, std::vector<int16_t>(160, 7));
  }
}

TEST(ResamplerTest, UninitialisedStateWritesNothing) {
  ResamplerState st;
  std::memset(&st, 0, sizeof(st));
  std::vector<int16_t> in(480, 1000), out(480, -3);
  EXPECT_EQ(Resampler_Process(&st, out.data(), in.data(), 480), -1);
  EXPECT_EQ(out, std::vector<int16_t>(480, -3));
}

// Carrying history across calls: 10 ms calls give the same samples as one
// long call, for every kernel kind.
TEST(ResamplerTest, ChunkedProcessingEqualsOneCall) {
  struct {
    int in, out, chunk, chunk_out;
  } cases[] = {{44100, 48000, 441, 480}, {48000, 32000, 480, 320}, {32000, 8000, 320, 80},
               {44100, 16000, 441, 160}, {16000, 48000, 160, 480}, {192000, 16000, 1920, 160},
               {48000, 44100, 480, 441}};
  for (const auto& c : cases) {
    const std::vector<int16_t> in = Sine(c.in, 1234, c.chunk * 12, 20000);
    // Both start from the same Init, so a difference can come only from how the input is cut.
    ResamplerState a, b;
    ASSERT_EQ(Resampler_Init(&a, c.in, c.out), 0);
    ASSERT_EQ(Resampler_Init(&b, c.in, c.out), 0);
    // Each chunk yields a whole number of output samples, such as 441 from 480 for 48000 -> 44100,
    // so the 12 pieces line up with the single run.
    std::vector<int16_t> whole(static_cast<size_t>(c.chunk_out) * 12), chunked(whole.size());
    ASSERT_EQ(Resampler_Process(&a, whole.data(), in.data(), static_cast<int32_t>(in.size())), 0);
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(Resampler_Process(&b, chunked.data() + i * c.chunk_out, in.data() + i * c.chunk, c.chunk), 0);
    EXPECT_EQ(whole, chunked) << c.in << "->" << c.out;
  }
}

TEST(ResamplerTest, ResetEqualsAFreshInitAndZeroCountChangesNothing) {
  const std::vector<int16_t> in = Sine(44100, 300, 441 * 4, 15000);
  ResamplerState used, fresh;
  ASSERT_EQ(Resampler_Init(&used, 44100, 16000), 0);
  ASSERT_EQ(Resampler_Init(&fresh, 44100, 16000), 0);
  std::vector<int16_t> scratch(160 * 4);
  // Puts filter history into the state, so that Reset has something to remove.
  Resampler_Process(&used, scratch.data(), in.data(), 441 * 4);
  Resampler_Reset(&used);
  // A byte comparison sees padding too, so it relies on the whole struct being written.
  EXPECT_EQ(std::memcmp(&used, &fresh, sizeof(used)), 0);
  ResamplerState before = used;
  int16_t none[1] = {77};
  EXPECT_EQ(Resampler_Process(&used, none, in.data(), 0), 0);
  EXPECT_EQ(none[0], 77);
  EXPECT_EQ(std::memcmp(&used, &before, sizeof(used)), 0);
}

TEST(ResamplerTest, AllPoleSectionAndDown4) {
  // y = s0 + (x << 8); s0 = s1 + (4y * a0) >> 16; s1 = (4y * a1) >> 16
  int32_t s[2] = {0, 0};
  const int16_t coefs[2] = {8192, -4096};  // 0.5 and -0.25 in Q14
  const int16_t in[3] = {1, 0, 0};
  int32_t out[3];
  // The input 1 gives y = 256, so 4y = 1024, s0 = 1024 * 8192 >> 16 = 128 and s1 = 1024 * -4096 >>
  // 16 = -64. Next y = 128, and s0 = -64 + 64 = 0 makes the third output 0.
  Resampler_AllPoleInt16(s, out, in, coefs, 3);
  EXPECT_EQ(out[0], 256);
  EXPECT_EQ(out[1], 128);  // 0.5 * 256
  EXPECT_EQ(out[2], 0);    // 0.5 * 128 - 0.25 * 256
  int32_t d[2] = {0, 0};
  std::vector<int16_t> c(4000, 1200), o(1000);
  // A constant must keep its level once the filter has settled, hence the look at the last output.
  Resampler_Down4(d, o.data(), c.data(), 4000);
  EXPECT_NEAR(o.back(), 1200, 1);
  std::vector<int16_t> full(400, 32767), fo(100);
  int32_t e[2] = {0, 0};
  // An overshoot past 32767 that wrapped would show up as a negative sample, even while the filter
  // is settling.
  Resampler_Down4(e, fo.data(), full.data(), 400);
  for (int16_t v : fo) EXPECT_GE(v, 0);
  EXPECT_EQ(fo.back(), 32767);
}

}  // namespace
}  // namespace zomirel
