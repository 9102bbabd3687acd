/*
 * Runs the 16-bit filter through its FIR, direct-form, section and moving-average modes and
 * compares the output with hand-worked values or a reference recursion. MakeFilter configures and
 * resets a filter, then blocks are pushed through it, often in place, so that what one block
 * leaves in the history shows in the next. The last test checks that refused settings and blocks
 * leave the filter or the output as they were.
 */
#include "modules/libAecmaec/IirFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zomirel {
namespace iir_filter_test {

// The gain control's 3-section high-pass: six floats per section, then the
// final gain.
const float kHighPassNum[19] = {0.955171f, 0, 0, 1, -2, 1, 0.894859f, 0, 0, 1, -2, 1,
                                0.863383f, 0, 0, 1, -2, 1, 1};
const float kHighPassDen[19] = {1, 0, 0, 1, -1.89851f, 0.922175f, 1, 0, 0, 1, -1.77863f, 0.800803f,
                                1, 0, 0, 1, -1.71607f, 0.737462f, 1};

std::unique_ptr<IirFilter> MakeFilter(int32_t channels, const float* num, const float* den, int32_t order,
                                      int32_t mode) {
  auto f = std::make_unique<IirFilter>();
  // Set by hand because IirFilter_Configure takes no channel count.
  f->channels = channels;
  EXPECT_EQ(IirFilter_Configure(f.get(), num, den, order, mode), 0);
  IirFilter_Reset(f.get());
  return f;
}

TEST(IirFilterTest, FirWithUnitTapIsTheIdentity) {
  const float one[1] = {1.0f};
  auto f = MakeFilter(1, one, one, 0, kIirFilterModeFir);
  for (int block = 0; block < 3; ++block) {
    int16_t in[6] = {-32768, 32767, 0, 1, -1, static_cast<int16_t>(1234 * block)};
    int16_t out[6];
    ASSERT_EQ(IirFilter_Process(f.get(), in, 6, out), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]);
  }
}

TEST(IirFilterTest, FirTapsSpanBlocks) {
  const float taps[3] = {0.5f, 0.25f, 0.25f};
  auto f = MakeFilter(1, taps, taps, 2, kIirFilterModeFir);
  int16_t a[2] = {400, 800}, b[2] = {0, 0};
  int16_t out[2];
  IirFilter_Process(f.get(), a, 2, out);
  EXPECT_EQ(out[0], 200);
  // 0.5 x 800 + 0.25 x 400 = 500; the third tap still meets the zeroed history.
  EXPECT_EQ(out[1], 500);
  IirFilter_Process(f.get(), b, 2, out);
  EXPECT_EQ(out[0], 300);  // 0.25 x 800 + 0.25 x 400
  EXPECT_EQ(out[1], 200);
}

TEST(IirFilterTest, HighPassSectionsRemoveDcAndPassSpeechBand) {
  auto f = MakeFilter(1, kHighPassNum, kHighPassDen, 6, kIirFilterModeSections);
  int16_t block[160];
  // Each section's numerator 1, -2, 1 sums to zero, so a constant input dies out; 100 blocks give
  // the transient time to fall below one output step.
  for (int n = 0; n < 100; ++n) {
    std::fill(block, block + 160, int16_t{10000});
    ASSERT_EQ(IirFilter_Process(f.get(), block, 160, block), 0);
  }
  for (int16_t v : block) EXPECT_EQ(v, 0);

  // A 1 kHz tone at 16 kHz keeps its amplitude (the corner lies near 100 Hz).
  IirFilter_Reset(f.get());
  double peak = 0;
  for (int n = 0; n < 20; ++n) {
    for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (n * 160 + i) / 16000.0));
    IirFilter_Process(f.get(), block, 160, block);
    // The first eleven blocks are left out so that the start-up transient does not count toward
    // the peak.
    if (n > 10)
      for (int16_t v : block) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  }
  EXPECT_NEAR(peak, 8000, 400);
}

TEST(IirFilterTest, MovingAverageModeDividesTheWindowSum) {
  // Order 3 means a window of four samples, with zeros before the first: the fourth output is (4 +
  // 8 + 12 + 16) / 4 = 10, the fifth (8 + 12 + 16 + 0) / 4 = 9.
  auto f = MakeFilter(1, nullptr, nullptr, 3, kIirFilterModeMovingAverage);
  int16_t io[6] = {4, 8, 12, 16, 0, 0};
  ASSERT_EQ(IirFilter_Process(f.get(), io, 6, io), 0);
  const int16_t expected[6] = {1, 3, 6, 10, 9, 7};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(io[i], expected[i]) << i;
}

TEST(IirFilterTest, DirectFormIsOneStreamAcrossBlocksAndFlushesTinyHistory) {
  // y[n] = 0.5 x[n] + 0.5 y[n-1] against a double-precision reference.
  const float b[2] = {0.5f, 0.0f};
  const float a[2] = {1.0f, -0.5f};
  auto f = MakeFilter(1, b, a, 1, kIirFilterModeDirect);
  double y = 0;
  for (int block = 0; block < 5; ++block) {
    int16_t io[32];
    for (int i = 0; i < 32; ++i) io[i] = static_cast<int16_t>(((block * 32 + i) * 977) % 20000 - 10000);
    int16_t in[32];
    // The filter overwrites io, so the input is kept aside for the reference.
    std::copy(io, io + 32, in);
    IirFilter_Process(f.get(), io, 32, io);
    for (int i = 0; i < 32; ++i) {
      y = 0.5 * in[i] + 0.5 * y;
      // One step of tolerance covers float rounding that lands on the other side of an integer
      // before truncation.
      ASSERT_NEAR(io[i], std::trunc(y), 1.0) << block << ":" << i;
    }
  }

  const float tinyB[2] = {1e-7f, 0.0f};
  const float noFeedback[2] = {1.0f, 0.0f};
  auto g = MakeFilter(1, tinyB, noFeedback, 1, kIirFilterModeDirect);
  int16_t ones[4] = {1, 1, 1, 1}, out[4];
  IirFilter_Process(g.get(), ones, 4, out);
  // One past output is kept at index 0, so the four outputs of this block occupy yHist[1] to
  // yHist[4].
  EXPECT_FLOAT_EQ(g->yHist[4], 1e-7f);
  IirFilter_Process(g.get(), ones, 4, out);
  EXPECT_EQ(g->yHist[0], 0.0f);  // the kept output was below 1e-6
}

TEST(IirFilterTest, StereoChannelsKeepSeparateHistories) {
  auto stereo = MakeFilter(2, kHighPassNum, kHighPassDen, 6, kIirFilterModeSections);
  auto left = MakeFilter(1, kHighPassNum, kHighPassDen, 6, kIirFilterModeSections);
  auto right = MakeFilter(1, kHighPassNum, kHighPassDen, 6, kIirFilterModeSections);
  for (int block = 0; block < 4; ++block) {
    int16_t l[80], r[80], lr[160];
    for (int i = 0; i < 80; ++i) {
      int n = block * 80 + i;
      l[i] = static_cast<int16_t>(5000 + 3000 * std::sin(n * 0.3));
      r[i] = static_cast<int16_t>(-7000 * std::cos(n * 0.05));
      lr[2 * i] = l[i];
      lr[2 * i + 1] = r[i];
    }
    // The count is in interleaved samples: 160 here stand for 80 per channel. Exact equality with
    // the two mono filters shows that no history leaks across.
    ASSERT_EQ(IirFilter_Process(stereo.get(), lr, 160, lr), 0);
    IirFilter_Process(left.get(), l, 80, l);
    IirFilter_Process(right.get(), r, 80, r);
    for (int i = 0; i < 80; ++i) {
      ASSERT_EQ(lr[2 * i], l[i]) << block << ":" << i;
      ASSERT_EQ(lr[2 * i + 1], r[i]) << block << ":" << i;
    }
  }
}

TEST(IirFilterTest, RefusesWhatItCannotHold) {
  const float one[1] = {1.0f};
  auto f = MakeFilter(1, one, one, 0, kIirFilterModeFir);
  std::vector<float> big(kIirFilterCoefficients + 1, 0.0f);
  // Order kIirFilterCoefficients needs one coefficient more than that constant allows.
  EXPECT_EQ(IirFilter_Configure(f.get(), big.data(), big.data(), kIirFilterCoefficients, kIirFilterModeDirect),
            kIirFilterBadLength);
  EXPECT_EQ(IirFilter_Configure(f.get(), big.data(), big.data(), 0, kIirFilterModeSections), kIirFilterBadLength);
  EXPECT_EQ(f->nb, 1);  // unchanged

  int16_t in[4] = {1, 2, 3, 4};
  int16_t out[4] = {9, 9, 9, 9};
  f->channels = 3;
  EXPECT_EQ(IirFilter_Process(f.get(), in, 4, out), kIirFilterUnsupported);
  // Configuring a moving average for two channels succeeds; it is IirFilter_Process that refuses
  // it.
  auto ma = MakeFilter(2, nullptr, nullptr, 3, kIirFilterModeMovingAverage);
  EXPECT_EQ(IirFilter_Process(ma.get(), in, 4, out), kIirFilterUnsupported);
  EXPECT_EQ(out[0], 9);

  auto hp = MakeFilter(1, kHighPassNum, kHighPassDen, 6, kIirFilterModeSections);
  // One sample over the limit dies on an assertion in debug builds and returns an error with the
  // block untouched when NDEBUG is set; the limit itself is accepted.
  std::vector<int16_t> longBlock(kIirFilterMaxBlock + 1, 100);
#ifdef NDEBUG
  EXPECT_EQ(IirFilter_Process(hp.get(), longBlock.data(), kIirFilterMaxBlock + 1, longBlock.data()),
            kIirFilterBadLength);
  EXPECT_EQ(longBlock[0], 100);
#else
  EXPECT_DEATH(IirFilter_Process(hp.get(), longBlock.data(), kIirFilterMaxBlock + 1, longBlock.data()),
               "block too long");
#endif
  EXPECT_EQ(IirFilter_Process(hp.get(), longBlock.data(), kIirFilterMaxBlock, longBlock.data()), 0);
}

}  // namespace
}  // namespace zomirel
