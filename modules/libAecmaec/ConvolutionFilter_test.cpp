/*
 * Drives the filter engine from configuration to output samples and compares the result with
 * direct convolution or hand-worked values. Make builds an engine with taps, counts, channels and
 * mode, ConvolutionFilter_Configure prepares the FFT modes, and RunBlocks feeds the input in equal
 * blocks. FFT outputs are expected late by fftSize - taps + 1 samples, while time-domain outputs
 * are expected with no delay. The crossfade tests call Process directly, because they have to look
 * at single blocks around a tap change.
 */
#include "modules/libAecmaec/ConvolutionFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace zomirel {
namespace convolution_filter_test {

// Reset runs first so that nothing it writes can replace the settings below. make_unique
// value-initializes the object, and the denominator `a` and its count `na` are not set here, so a
// recursive mode has to fill them in after this call.
std::unique_ptr<ConvolutionFilter> Make(int32_t mode, int32_t channels, const std::vector<float>& h1,
                                        const std::vector<float>& h2) {
  auto f = std::make_unique<ConvolutionFilter>();
  ConvolutionFilter_Reset(f.get());
  f->mode = mode;
  f->channels = channels;
  std::copy(h1.begin(), h1.end(), f->h1);
  std::copy(h2.begin(), h2.end(), f->h2);
  f->tapCount1 = static_cast<int32_t>(h1.size());
  f->tapCount2 = static_cast<int32_t>(h2.size());
  return f;
}

// The seed is fixed, so a failure repeats on the next run. Both ends of the range are included,
// and amplitude must not exceed 32767 or the cast changes the value.
std::vector<int16_t> Noise(size_t n, uint32_t seed, int amplitude = 8000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(d(rng));
  return x;
}

// Feeds whole blocks only: input left over after the last full block is not processed, and its
// part of the output stays zero. outPerIn is 2 for the mono modes that write a pair per sample,
// which scales both the buffer and the write position.
std::vector<int16_t> RunBlocks(ConvolutionFilter* f, const std::vector<int16_t>& in, int32_t block, int32_t outPerIn = 1) {
  std::vector<int16_t> out(in.size() * outPerIn);
  for (size_t at = 0; at + block <= in.size(); at += block) {
    EXPECT_EQ(ConvolutionFilter_Process(f, in.data() + at, block, out.data() + at * outPerIn), 0);
  }
  return out;
}

// One tap needs a transform of 2, so the delay is 2 - 1 + 1 = 2 samples. The output therefore
// opens with two zeros and ends before the last two inputs.
TEST(ConvolutionFilterTest, SingleTapDelaysByTwoSamples) {
  auto f = Make(-2, 1, {1.0f}, {1.0f});
  ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
  EXPECT_EQ(f->fftSize, 2);
  EXPECT_EQ(f->hop, 2);
  const std::vector<int16_t> in = {5, -6, 7, 8, 9, 10, -11, 12};
  const std::vector<int16_t> out = RunBlocks(f.get(), in, 2);
  const std::vector<int16_t> want = {0, 0, 5, -6, 7, 8, 9, 10};
  EXPECT_EQ(out, want);
}

// The expected size is the smallest power of two that holds twice the longer filter: 100 taps need
// 200, so 256, and 129 need 258, so 512. The hop is 256 - 100 + 1 = 157 frames, doubled to 314
// where both channels are filtered. Mode -4 reads one channel of its pairs and stays at 157.
TEST(ConvolutionFilterTest, FftSizeAndHopFromTheTapCount) {
  struct {
    int32_t mode, channels, t1, t2, n, hop;
  } cases[] = {{-5, 1, 100, 100, 256, 157}, {-5, 1, 100, 40, 256, 157}, {-2, 2, 100, 100, 256, 314},
               {-4, 2, 100, 100, 256, 157}, {-7, 2, 30, 100, 256, 314},  {-2, 1, 129, 1, 512, 384}};
  for (const auto& c : cases) {
    auto f = Make(c.mode, c.channels, std::vector<float>(c.t1, 0.0f), std::vector<float>(c.t2, 0.0f));
    ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
    EXPECT_EQ(f->fftSize, c.n) << c.mode << " " << c.t1;
    EXPECT_EQ(f->hop, c.hop) << c.mode << " " << c.t1;
  }
  // Twice 8193 is 16386, just above the largest transform of 16384 points.
  auto big = Make(-2, 1, std::vector<float>(8193, 0.0f), {});
  EXPECT_EQ(ConvolutionFilter_Configure(big.get()), kConvBadArgument);
  // Mode -5 takes mono input, so two channels must be refused however short the taps are.
  auto wrong = Make(-5, 2, {1.0f}, {1.0f});
  EXPECT_EQ(ConvolutionFilter_Configure(wrong.get()), kConvBadArgument);
}

// Direct convolution, the reference for both domains.
std::vector<float> Convolve(const std::vector<int16_t>& x, const std::vector<float>& h) {
  // Input before the first sample counts as zero, which matches an engine whose history is still
  // clear.
  std::vector<float> y(x.size(), 0.0f);
  for (size_t n = 0; n < x.size(); ++n) {
    for (size_t k = 0; k < h.size() && k <= n; ++k) y[n] += h[k] * x[n - k];
  }
  return y;
}

// Blocks of 160 do not line up with the hop of 157, so the FFT path has to carry samples from one
// call to the next. The tolerance of 1.01 allows one step for the conversion to 16 bits plus a
// little float error.
TEST(ConvolutionFilterTest, FftAndTimeDomainMatchDirectConvolution) {
  std::vector<float> h(100);
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 0.1f);
  for (float& v : h) v = g(rng);
  const std::vector<int16_t> x = Noise(160 * 40, 9, 3000);
  const std::vector<float> want = Convolve(x, h);
  const int delay = 256 - 100 + 1;

  auto fft = Make(-2, 1, h, {});
  ASSERT_EQ(ConvolutionFilter_Configure(fft.get()), 0);
  const std::vector<int16_t> got = RunBlocks(fft.get(), x, 160);
  for (size_t n = delay; n < x.size(); ++n) ASSERT_NEAR(got[n], want[n - delay], 1.01) << n;

  // No Configure here: the time-domain mode works straight from the taps and count.
  auto td = Make(-1, 1, h, {});
  const std::vector<int16_t> direct = RunBlocks(td.get(), x, 160);
  for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(direct[n], want[n], 1.01) << n;
}

TEST(ConvolutionFilterTest, MonoToPairModesDoubleTheOutput) {
  // h1 a unit impulse, h2 half of one at lag 3.
  const std::vector<int16_t> x = Noise(64 * 20, 4);
  for (int32_t mode : {-5, -6}) {
    auto f = Make(mode, 1, {1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.5f});
    ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
    const std::vector<int16_t> out = RunBlocks(f.get(), x, 64, 2);
    // Four taps give a transform of 8 and a delay of 5. The loop below starts 3 samples later
    // still, because the second output reads x[n - delay - 3].
    const int delay = mode == -5 ? 8 - 4 + 1 : 0;
    for (size_t n = delay + 3; n < x.size(); ++n) {
      ASSERT_NEAR(out[2 * n], x[n - delay], 1) << mode << " " << n;
      ASSERT_NEAR(out[2 * n + 1], x[n - delay - 3] * 0.5f, 1) << mode << " " << n;
    }
  }
}

TEST(ConvolutionFilterTest, PairModesRouteTheChannels) {
  // Left carries a, right carries b.
  const std::vector<int16_t> a = Noise(512, 1), b = Noise(512, 2);
  std::vector<int16_t> pair(1024);
  for (int i = 0; i < 512; ++i) {
    pair[2 * i] = a[i];
    pair[2 * i + 1] = b[i];
  }
  const int delay = 2;  // one tap: N = 2
  // Mode -7 crosses the channels: the first output is b through h1, and the second is a through
  // h2, here negated.
  auto swap = Make(-7, 2, {1.0f}, {-1.0f});
  ASSERT_EQ(ConvolutionFilter_Configure(swap.get()), 0);
  std::vector<int16_t> out = RunBlocks(swap.get(), pair, 64);
  for (int i = delay; i < 512; ++i) {
    ASSERT_EQ(out[2 * i], b[i - delay]) << i;
    ASSERT_EQ(out[2 * i + 1], static_cast<int16_t>(-a[i - delay])) << i;
  }
  // In mode -4 both outputs come from a, and b must not show up in either.
  auto left = Make(-4, 2, {1.0f}, {0.5f});
  ASSERT_EQ(ConvolutionFilter_Configure(left.get()), 0);
  out = RunBlocks(left.get(), pair, 64);
  for (int i = delay; i < 512; ++i) {
    ASSERT_EQ(out[2 * i], a[i - delay]) << i;
    ASSERT_NEAR(out[2 * i + 1], a[i - delay] * 0.5f, 1) << i;
  }
  // Mode -3 keeps the channels apart and adds no delay. With noise up to 8000 the doubled channel
  // peaks at 16000, so saturation plays no part.
  auto split = Make(-3, 2, {1.0f}, {2.0f});
  out = RunBlocks(split.get(), pair, 64);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(out[2 * i], a[i]);
    ASSERT_EQ(out[2 * i + 1], static_cast<int16_t>(2 * b[i]));
  }
}

TEST(ConvolutionFilterTest, SameSizeReconfigureCrossfadesOneFrame) {
  std::vector<float> h(100, 0.0f);
  h[0] = 1.0f;
  auto f = Make(-2, 1, h, {});
  ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
  const std::vector<int16_t> ones(157 * 4, 1000);
  std::vector<int16_t> out(157);
  // The block equals the hop, so each call moves the engine on by exactly one frame. The input is
  // constant, so the same block can be passed again and again.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ConvolutionFilter_Process(f.get(), ones.data(), 157, out.data()), 0);
  EXPECT_EQ(out[156], 1000);
  f->h1[0] = 0.5f;
  ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
  EXPECT_EQ(f->crossfadePending, 1);
  // The frame after the reconfigure: the valid part runs from index 99 to
  // 255 of a 256-point fade from 1000 to 500.
  std::vector<int16_t> faded(157);
  // Output lags by 157 samples, which is one block here. The fade is therefore expected from the
  // second call, and the first call's result is overwritten.
  ConvolutionFilter_Process(f.get(), ones.data(), 157, faded.data());
  ConvolutionFilter_Process(f.get(), ones.data(), 157, faded.data());
  bool fading = false;
  for (int i = 1; i < 157; ++i) fading |= faded[i] < faded[i - 1];
  EXPECT_TRUE(fading);
  // 1000 - 500 * 99 / 255 is about 806. The fade starts at index 0 of the transform, so part of it
  // has passed before the first sample that is output.
  EXPECT_NEAR(faded[0], 1000 - 500 * 99 / 255.0, 2);
  EXPECT_NEAR(faded[156], 500, 2);
  ConvolutionFilter_Process(f.get(), ones.data(), 157, faded.data());
  for (int16_t v : faded) ASSERT_NEAR(v, 500, 1);

  // A different transform size switches at once.
  std::vector<float> longer(200, 0.0f);
  longer[0] = 1.0f;
  std::copy(longer.begin(), longer.end(), f->h1);
  f->tapCount1 = 200;
  // 200 taps need 400 points, so the size goes from 256 to 512.
  ASSERT_EQ(ConvolutionFilter_Configure(f.get()), 0);
  EXPECT_EQ(f->fftSize, 512);
  EXPECT_EQ(f->crossfadePending, 0);
}

TEST(ConvolutionFilterTest, TimeDomainTapUpdateCrossfadesOneBlock) {
  auto f = Make(-6, 1, {1.0f, 0.0f}, {1.0f, 0.0f});
  const std::vector<int16_t> ones(100, 1000);
  std::vector<int16_t> out(200);
  ConvolutionFilter_UpdateTaps(f.get());  // first call: remembers the count only
  EXPECT_EQ(f->crossfadePending, 0);
  ASSERT_EQ(ConvolutionFilter_Process(f.get(), ones.data(), 100, out.data()), 0);
  // The count is still 2, as remembered, so this call arms the fade. It has to come before the two
  // tap writes below, while h1 and h2 still hold the old filters.
  ConvolutionFilter_UpdateTaps(f.get());
  EXPECT_EQ(f->crossfadePending, 1);
  f->h1[0] = 0.0f;
  f->h2[0] = 2.0f;
  ASSERT_EQ(ConvolutionFilter_Process(f.get(), ones.data(), 100, out.data()), 0);
  // The new filter's weight is i / 99 for frame i. Frame 0 is all old taps (1000, 1000) and frame
  // 99, at out[198] and out[199], is all new ones (0, 2000).
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 1000);
  EXPECT_EQ(out[198], 0);
  EXPECT_EQ(out[199], 2000);
  // Index 100 is the first output of frame 50: 1000 * (1 - 50 / 99) is about 495.
  EXPECT_NEAR(out[100], 1000 * (1 - 50 / 99.0), 1);
  ASSERT_EQ(ConvolutionFilter_Process(f.get(), ones.data(), 100, out.data()), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 2000);

  // A changed tap count arms nothing.
  f->tapCount1 = f->tapCount2 = 3;
  ConvolutionFilter_UpdateTaps(f.get());
  EXPECT_EQ(f->crossfadePending, 0);
}

TEST(ConvolutionFilterTest, IirAndAveragingModes) {
  auto avg = Make(2, 1, std::vector<float>(4, 0.0f), {});
  const std::vector<int16_t> steps = {400, 400, 400, 400, 0, 0, 0, 0};
  std::vector<int16_t> out(8);
  ASSERT_EQ(ConvolutionFilter_Process(avg.get(), steps.data(), 8, out.data()), 0);
  // The window of 4 starts out filled with zeros, so the first output is 400 / 4 = 100, and the
  // average climbs and falls in steps of 100.
  EXPECT_EQ(out, (std::vector<int16_t>{100, 200, 300, 400, 300, 200, 100, 0}));

  // First-order recursion y = x + 0.5 y[-1] on both channels.
  auto iir = Make(0, 2, {1.0f}, {});
  iir->a[0] = 1.0f;
  iir->a[1] = -0.5f;
  // na counts a[0] as well. The feedback term is subtracted, so a[1] = -0.5 adds half of the
  // previous output.
  iir->na = 2;
  const std::vector<int16_t> impulse = {1000, 2000, 0, 0, 0, 0};
  std::vector<int16_t> y(6);
  ASSERT_EQ(ConvolutionFilter_Process(iir.get(), impulse.data(), 6, y.data()), 0);
  EXPECT_EQ(y, (std::vector<int16_t>{1000, 2000, 500, 1000, 250, 500}));
}

TEST(ConvolutionFilterTest, BlocksBeyondTheArraysAreRefused) {
  // 33000 taps plus a block of 1000 is 34000 values, more than the 33824 of kConvHistory.
  auto f = Make(-1, 1, std::vector<float>(33000, 0.0f), {});
  std::vector<int16_t> in(1000, 1), out(1000, 7);
  EXPECT_EQ(ConvolutionFilter_Process(f.get(), in.data(), 1000, out.data()), kConvBadArgument);
  EXPECT_EQ(out[0], 7);
  auto g = Make(-1, 1, {1.0f}, {});
  // One sample more than kConvMaxBlock, with a single tap so that the history is not the limit.
  std::vector<int16_t> long_in(1057, 1), long_out(1057, 7);
  EXPECT_EQ(ConvolutionFilter_Process(g.get(), long_in.data(), 1057, long_out.data()), kConvBadArgument);
  f->mode = 9;
  EXPECT_EQ(ConvolutionFilter_Process(f.get(), in.data(), 10, out.data()), kConvBadArgument);
  auto iir = Make(0, 1, std::vector<float>(1251, 0.0f), {});
  EXPECT_EQ(ConvolutionFilter_Process(iir.get(), in.data(), 10, out.data()), kConvBadArgument);
}

}  // namespace
}  // namespace zomirel
