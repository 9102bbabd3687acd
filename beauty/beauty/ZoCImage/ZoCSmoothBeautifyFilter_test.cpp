#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_smooth_beautify_filter_test {

using test::CpuImage;
using test::Rgba;

struct Levels {
  float smooth, white, ruddy;
};

// The whole style for a frame small enough to need no reduction (d = 1),
// 16:9 so that one step is 4 pixels.
CpuImage SmoothReference(const CpuImage& in, const Levels& levels, double sharpFactor) {
  const int w = in.width;
  const int h = in.height;
  CpuImage mask(w, h), horizontal(w, h), vertical(w, h), mixed(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba c = in.Texel(x, y);
      c[3] = test::MaskAlpha(c);
      mask.Set(x, y, c);
    }
  }
  mask = mask.Stored();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba sum{};
      for (int i = -2; i <= 2; ++i) {
        for (int k = 0; k < 4; ++k) sum[k] += mask.Texel(x + 4 * i, y)[k] / 5;
      }
      horizontal.Set(x, y, sum);
    }
  }
  horizontal = horizontal.Stored();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba mean{};
      for (int i = -2; i <= 2; ++i) {
        for (int k = 0; k < 4; ++k) mean[k] += horizontal.Texel(x, y + 4 * i)[k] / 5;
      }
      const int cross[9][2] = {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {-2, 0}, {-1, 0}, {1, 0}, {2, 0}};
      float variance = 0;
      float alpha = 0;
      for (const auto& o : cross) {
        const Rgba tap = mask.Texel(x + 4 * o[0], y + 4 * o[1]);
        variance += (tap[1] - mean[1]) * (tap[1] - mean[1]) / 9;
        alpha += tap[3] / 9;
      }
      const float weight = 1 - variance / (variance + 0.0036f * levels.smooth + 0.00001f);
      vertical.Set(x, y, Rgba{mean[0], mean[1], mean[2], alpha * weight});
    }
  }
  vertical = vertical.Stored();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba s = vertical.Texel(x, y);
      const Rgba o = in.Texel(x, y);
      for (int k = 0; k < 3; ++k) s[k] = o[k] + (s[k] - o[k]) * s[3];
      Rgba c = s;
      for (int k = 0; k < 3; ++k) c[k] = (s[k] - 0.5f) * (1 + levels.white * 0.125f) + 0.5f;
      const float d = std::max(4 * std::max({c[0], c[1], c[2]}) * levels.white + 0.00001f, 0.00001f);
      for (int k = 0; k < 3; ++k) {
        c[k] = std::log(std::max(1 + d * c[k], 0.0001f)) / std::log(1 + d);
        c[k] = s[k] + (c[k] - s[k]) * std::min(levels.white, 0.8f);
      }
      Rgba r = test::Ruddy(c, levels.ruddy);
      r[3] = 1 - s[3];
      mixed.Set(x, y, r);
    }
  }
  return test::Sharpened(mixed.Stored(), static_cast<float>(levels.smooth * sharpFactor));
}

std::shared_ptr<ZoCSmoothBeautifyFilter> Smooth(const Levels& levels) {
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  smooth->setBeautyLevel(levels.smooth);
  smooth->setWhitenessLevel(levels.white);
  smooth->setRuddinessLevel(levels.ruddy);
  return smooth;
}

class ZoCSmoothBeautifyFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCSmoothBeautifyFilterTest, ReductionSharpFactorAndStepFollowTheFrameSize) {
  struct Case {
    double w, h;
    double d;
    double sharpFactor;
    ZoSize mask;
    ZoSize step;  // zero: not checked
  };
  const std::vector<Case> cases = {
      {1280, 720, 2, 0.6, {640, 360}, {4.0 / 1280, 4.0 / 720}},
      {720, 1280, 2, (1280.0 / 720) / 0.5625 * 0.6, {360, 640}, {4.0 / 720, 4.0 / 1280}},
      {1920, 1080, 4, 0.6, {480, 270}, {4.0 / 1920, 4.0 / 1080}},
      {959, 540, 1, (959.0 / 540) / 1.7777777777777777 * 0.6, {959, 540}, {}},
      {640, 480, 1, 0.45, {640, 480}, {3.0 / 640, 3.0 / 480}},
      // Square frames count as portrait.
      {500, 500, 1, 1.0 / 0.5625 * 0.6, {500, 500}, {2.25 / 500, 2.25 / 500}},
  };
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    std::shared_ptr<ZoCFramebuffer> frame =
        test::FramebufferWithRgba(static_cast<int>(c.w), static_cast<int>(c.h), {});
    run_sync_on_video_processing_queue([&] { smooth->setInputFramebuffer(frame, 0); });
    EXPECT_EQ(c.d, smooth->downSampleFactor());
    EXPECT_NEAR(c.sharpFactor, smooth->sharpFactor(), 1e-4);
    EXPECT_EQ(c.w, smooth->imageSize().width);
    ZoSize mask;
    ZoSize mix;
    run_sync_on_video_processing_queue([&] {
      mask = smooth->maskFilter()->sizeOfFBO();
      mix = smooth->smoothMixFilter()->sizeOfFBO();
    });
    EXPECT_EQ(c.mask.width, mask.width);
    EXPECT_EQ(c.mask.height, mask.height);
    EXPECT_EQ(c.w, mix.width);
    EXPECT_EQ(c.h, mix.height);
    EXPECT_EQ(c.d, smooth->smoothHorizontalFilter()->downSampleFactor());
    EXPECT_EQ(c.d, smooth->smoothVerticalFilter()->downSampleFactor());
    if (!c.step.IsZero()) {
      const ZoSize step = ZoCSmoothTexelOffsets(mask, c.d);
      EXPECT_FLOAT_EQ(static_cast<float>(c.step.width), static_cast<float>(step.width));
      EXPECT_FLOAT_EQ(static_cast<float>(c.step.height), static_cast<float>(step.height));
    }
  }
}

TEST_F(ZoCSmoothBeautifyFilterTest, A720pFrameWorksAtHalfSizeAndSharpensBySixTenthsOfTheBeauty) {
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth({0.9f, 0.2f, 0.1f});
  int w = 0;
  int h = 0;
  test::DrawFrame(smooth, smooth, 1280, 720, std::vector<uint8_t>(1280 * 720 * 4, 150));
  const std::vector<uint8_t> out = test::ReadOutputRgba(smooth, &w, &h);
  EXPECT_EQ(1280, w);
  EXPECT_EQ(720, h);
  EXPECT_NEAR(0.54, smooth->sharpenFilter()->sharpness(), 1e-6);
  std::shared_ptr<ZoCFramebuffer> mask;
  run_sync_on_video_processing_queue([&] { mask = smooth->maskFilter()->framebufferForOutput(); });
  ASSERT_NE(nullptr, mask);
  EXPECT_EQ(640, mask->size().width);
  EXPECT_EQ(360, mask->size().height);
  EXPECT_FLOAT_EQ(4.0f / 1280, static_cast<float>(smooth->smoothHorizontalFilter()->texelOffsets().width));
  EXPECT_FLOAT_EQ(4.0f / 720, static_cast<float>(smooth->smoothVerticalFilter()->texelOffsets().height));
}

TEST_F(ZoCSmoothBeautifyFilterTest, StyleAgainstTheCpuFormula) {
  const int w = 64;
  const int h = 36;
  const std::vector<uint8_t> frame = test::PatternRgba(w, h, 13);
  const CpuImage in = CpuImage::FromBytes(w, h, frame);
  for (const Levels& levels : {Levels{0, 0, 0}, Levels{0.8f, 0.5f, 0.4f}, Levels{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "levels " << levels.smooth << ", " << levels.white << ", " << levels.ruddy);
    std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth(levels);
    const std::vector<uint8_t> out = test::DrawFrame(smooth, smooth, w, h, frame);
    EXPECT_DOUBLE_EQ(0.6, smooth->sharpFactor());
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(SmoothReference(in, levels, 0.6).ToBytes(), out, true, &where), 4)
        << "at byte " << where;
  }
}

}  // namespace zo_c_smooth_beautify_filter_test
}  // namespace zomirel
