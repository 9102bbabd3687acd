/*
 * Exercises the resampler through its public calls and checks the results against known values.
 * One helper zeroes a record, fills in the settings and initialises it; another converts one block
 * and trims the output to the reported count. The running state lives in the record, so tests that
 * feed several blocks reuse one record, and a fresh start needs a reset or a new record. Refused
 * settings are judged by return code and by empty output.
 */
#include "modules/libAecmaec/RationalResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zomirel {
namespace rational_resampler_test {

// The record is large (tables of 10000 phases): keep it on the heap.
std::unique_ptr<RationalResampler> Make(int32_t in, int32_t out, int32_t method, int32_t channels = 1,
                                        int32_t order = 10, int32_t plain = 0) {
  auto rs = std::make_unique<RationalResampler>();
  *rs = RationalResampler{};
  rs->inRate = in;
  rs->outRate = out;
  rs->method = method;
  rs->channels = channels;
  rs->order = order;
  rs->plainDecimation = plain;
  // Init derives ratio, kernel and filter from the fields above, so they must be set first. A
  // failure is reported but does not stop the caller.
  EXPECT_EQ(RationalResampler_Init(rs.get()), 0);
  return rs;
}

std::vector<int16_t> Convert(RationalResampler* rs, const std::vector<int16_t>& in) {
  const int32_t frames = static_cast<int32_t>(in.size()) / std::max(rs->channels, 1);
  // A record whose set-up failed may still hold M = 0; the ratio then falls back to 1 instead of
  // dividing by zero.
  const float ratio = rs->down > 0 ? static_cast<float>(rs->up) / static_cast<float>(rs->down) : 1.0f;
  std::vector<int16_t> out(static_cast<size_t>(std::max(rs->channels, 1) * ((ratio + 1.0f) * frames + 1)));
  // Process must write the count even when it produces nothing: a leftover -1 would turn into a
  // huge size and make resize throw.
  int32_t count = -1;
  RationalResampler_Process(rs, in.data(), static_cast<int32_t>(in.size()), out.data(), &count);
  out.resize(static_cast<size_t>(count));
  return out;
}

std::vector<int16_t> Sine(int rate, double hz, int count, double amplitude) {
  std::vector<int16_t> v(count);
  for (int i = 0; i < count; ++i) v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

TEST(RationalResamplerTest, KernelChoiceAndRatios) {
  // L and M come from dividing both rates by their greatest common divisor: 44100 to 8000 divides
  // by 100, giving M = 441 and L = 80.
  struct {
    int32_t in, out, method, plain;
    RationalResamplerKernel kernel;
    int32_t up, down;
  } cases[] = {
      {16000, 8000, 0, 0, RationalResampler_Decimate, 1, 2},
      {16000, 8000, 0, 1, RationalResampler_Drop, 1, 2},
      {8000, 16000, 0, 0, RationalResampler_Interpolate, 2, 1},
      {32000, 48000, 0, 0, RationalResampler_ZeroStuff, 3, 2},
      {44100, 8000, 2, 0, RationalResampler_FirDown, 80, 441},
      {8000, 44100, 1, 0, RationalResampler_FirUp, 441, 80},
      {48000, 8000, 3, 0, RationalResampler_FirDown, 1, 6},
      {8000, 48000, 3, 0, RationalResampler_Linear, 6, 1},
      {48000, 8000, 4, 0, RationalResampler_Linear, 1, 6},
      {8000, 48000, 4, 0, RationalResampler_FirUp, 6, 1},
      {22050, 8000, 5, 0, RationalResampler_Linear, 160, 441},
  };
  for (const auto& c : cases) {
    auto rs = Make(c.in, c.out, c.method, 1, 10, c.plain);
    EXPECT_EQ(rs->kernel, c.kernel) << c.in << "->" << c.out << " method " << c.method;
    EXPECT_EQ(rs->up, c.up);
    EXPECT_EQ(rs->down, c.down);
    // For the interpolators the last phase has fraction 0, so starting there puts the first output
    // exactly on a stored sample.
    EXPECT_EQ(rs->channel[0].phase, c.up - 1);
  }
  // Another method keeps the kernel already chosen.
  auto rs = Make(16000, 8000, 0);
  rs->method = 9;
  EXPECT_EQ(RationalResampler_Configure(rs.get()), 0);
  EXPECT_EQ(rs->kernel, RationalResampler_Decimate);
}

TEST(RationalResamplerTest, PhaseTables) {
  auto rs = Make(44100, 8000, 2);
  // One output advances 441/80 = 5.5125 inputs: 5 whole samples, weight 0.5125 for the newer
  // neighbour and 0.4875 for the older.
  EXPECT_EQ(rs->step[0], 5);
  EXPECT_NEAR(rs->frac[0], 0.5125f, 1e-6);
  EXPECT_NEAR(rs->oneMinusFrac[0], 0.4875f, 1e-6);
  EXPECT_EQ(rs->frac[79], 0.0f) << "the last phase lands on M exactly";
  // A round of 80 outputs must consume exactly M inputs, or the read position would drift against
  // the input.
  int32_t total = 0;
  for (int k = 0; k < 80; ++k) total += rs->step[k];
  EXPECT_EQ(total, 441);
}

TEST(RationalResamplerTest, BlockCounts) {
  auto half = Make(16000, 8000, 0);
  EXPECT_EQ(Convert(half.get(), Sine(16000, 440, 160, 8000)).size(), 80u);

  auto cd = Make(44100, 8000, 2);
  for (int block = 0; block < 5; ++block) {
    EXPECT_EQ(Convert(cd.get(), Sine(44100, 300, 441, 8000)).size(), 80u) << block;
  }
  auto up = Make(8000, 44100, 1);
  size_t total = 0;
  // Only the sum over eight blocks is fixed, so a single block may differ from 441.
  for (int block = 0; block < 8; ++block) total += Convert(up.get(), Sine(8000, 300, 80, 8000)).size();
  EXPECT_EQ(total, 8u * 441);
}

TEST(RationalResamplerTest, LinearAtEqualRatesDelaysByOneSample) {
  auto rs = Make(16000, 16000, 5, 1, 12);
  EXPECT_EQ(rs->step[0], 1);
  EXPECT_EQ(rs->frac[0], 0.0f);
  // The first output is the stored last sample, 0 after set-up, and the newest input is held back:
  // 7 opens the next block, which shows the state crossing the block edge.
  EXPECT_EQ(Convert(rs.get(), {5, 6, 7}), (std::vector<int16_t>{0, 5, 6}));
  EXPECT_EQ(Convert(rs.get(), {8, 9}), (std::vector<int16_t>{7, 8}));
  RationalResampler_Reset(rs.get());
  EXPECT_EQ(Convert(rs.get(), {10, 11}), (std::vector<int16_t>{0, 10})) << "reset starts again from 0";
}

TEST(RationalResamplerTest, LinearDoublingInterpolatesHalfway) {
  auto rs = Make(8000, 16000, 5, 1, 12);
  EXPECT_EQ(Convert(rs.get(), {100, 200, 300}), (std::vector<int16_t>{0, 50, 100, 150, 200, 250}));
}

TEST(RationalResamplerTest, DcSettlesToItsValueThroughEveryFilteringKernel) {
  struct {
    int32_t in, out, method;
  } cases[] = {{16000, 8000, 0}, {8000, 16000, 0}, {32000, 48000, 0}, {44100, 8000, 2},
               {8000, 44100, 1}, {48000, 8000, 3}, {8000, 48000, 4}};
  for (const auto& c : cases) {
    auto rs = Make(c.in, c.out, c.method);
    const std::vector<int16_t> dc(static_cast<size_t>(c.in / 100), 10000);
    std::vector<int16_t> out;
    // Blocks are 10 ms long and only the fiftieth is judged, when the filter's start-up from zero
    // state has died away.
    for (int block = 0; block < 50; ++block) out = Convert(rs.get(), dc);
    ASSERT_FALSE(out.empty());
    for (int16_t v : out) EXPECT_NEAR(v, 10000, 2) << c.in << "->" << c.out << " method " << c.method;
  }
}

TEST(RationalResamplerTest, RemovesWhatTheLowerRateCannotCarry) {
  // 5 kHz at 16 kHz has no place at 8 kHz: the low-pass takes it out.
  auto rs = Make(16000, 8000, 0);
  const std::vector<int16_t> tone = Sine(16000, 5000, 1600, 10000);
  const std::vector<int16_t> out = Convert(rs.get(), tone);
  double energy = 0;
  // Unfiltered, the tone would fold to 3 kHz at about 7071 RMS. The first 400 of 800 outputs are
  // skipped as start-up.
  for (size_t i = 400; i < out.size(); ++i) energy += static_cast<double>(out[i]) * out[i];
  EXPECT_LT(std::sqrt(energy / (out.size() - 400)), 30.0);
}

TEST(RationalResamplerTest, OvershootNearFullScaleIsClamped) {
  auto rs = Make(16000, 8000, 0);
  std::vector<int16_t> square(3200);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? -32768 : 32767;
  const std::vector<int16_t> out = Convert(rs.get(), square);
  int16_t high = 0, low = 0;
  for (size_t i = 100; i < out.size(); ++i) {
    high = std::max(high, out[i]);
    low = std::min(low, out[i]);
    // A clamped sample stays on its own side: no wrap-around.
    const int16_t source = square[2 * i];
    // Output i belongs to input 2i. The sign is checked only if the input 8 samples earlier had
    // the same level, which skips the first four outputs after each edge, where the filter lags.
    if (std::abs(static_cast<int>(source) - static_cast<int>(square[2 * i - 8])) == 0) {
      EXPECT_EQ(out[i] > 0, source > 0) << i;
    }
  }
  EXPECT_EQ(high, 32767);
  EXPECT_EQ(low, -32768);
}

TEST(RationalResamplerTest, StereoKeepsChannelsApart) {
  auto stereo = Make(44100, 8000, 2, 2);
  auto mono = Make(44100, 8000, 2, 1);
  const std::vector<int16_t> left = Sine(44100, 440, 441, 12000);
  // The right channel stays silent, so leakage or shared filter state would show as a nonzero
  // sample or a mismatch with the mono run.
  std::vector<int16_t> interleaved(2 * left.size(), 0);
  for (size_t i = 0; i < left.size(); ++i) interleaved[2 * i] = left[i];
  for (int block = 0; block < 3; ++block) {
    const std::vector<int16_t> both = Convert(stereo.get(), interleaved);
    const std::vector<int16_t> alone = Convert(mono.get(), left);
    ASSERT_EQ(both.size(), 2 * alone.size());
    for (size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(both[2 * i], alone[i]) << i;
      EXPECT_EQ(both[2 * i + 1], 0) << i;
    }
  }
}

TEST(RationalResamplerTest, BadSetupsGiveNoOutput) {
  auto three = Make(16000, 8000, 0, 3);
  EXPECT_TRUE(Convert(three.get(), std::vector<int16_t>(300, 5)).empty());

  auto rs = std::make_unique<RationalResampler>();
  *rs = RationalResampler{};
  rs->inRate = 1;
  rs->outRate = 10001;  // 10001 phases do not fit in the tables
  rs->channels = 1;
  rs->order = 10;
  rs->method = 5;
  EXPECT_EQ(RationalResampler_Init(rs.get()), -1);
  EXPECT_TRUE(Convert(rs.get(), std::vector<int16_t>(10, 5)).empty());
  rs->outRate = 8000;
  rs->inRate = 0;
  EXPECT_EQ(RationalResampler_Configure(rs.get()), -1);
  rs->inRate = 16000;
  // Order 82 would need 41 sections, but the state and coefficient arrays hold 120 / 3 = 40.
  rs->order = 82;
  EXPECT_EQ(RationalResampler_Configure(rs.get()), -1);
}

}  // namespace
}  // namespace zomirel
