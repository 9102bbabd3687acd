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
using Levels = test::BeautyLevels;

std::shared_ptr<ZoCSmoothBeautifyFilter> Smooth(const Levels& levels) {
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  smooth->setBeautyLevel(levels.beauty);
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
    SCOPED_TRACE(testing::Message() << "levels " << levels.beauty << ", " << levels.white << ", " << levels.ruddy);
    std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth(levels);
    const std::vector<uint8_t> out = test::DrawFrame(smooth, smooth, w, h, frame);
    EXPECT_DOUBLE_EQ(0.6, smooth->sharpFactor());
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(test::SmoothReference(in, levels, 1, 0.6).ToBytes(), out, true, &where), 4)
        << "at byte " << where;
  }
  // At half size the later stages read the mask and the blurs through
  // linear filtering.
  const int bigW = 960;
  const int bigH = 540;
  const std::vector<uint8_t> big = test::PatternRgba(bigW, bigH, 31);
  const Levels levels{0.7f, 0.3f, 0.2f};
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth(levels);
  const std::vector<uint8_t> out = test::DrawFrame(smooth, smooth, bigW, bigH, big);
  EXPECT_EQ(2, smooth->downSampleFactor());
  size_t where = 0;
  EXPECT_LE(test::MaxDifference(test::SmoothReference(CpuImage::FromBytes(bigW, bigH, big), levels, 2, 0.6).ToBytes(),
                                out, true, &where),
            4)
      << "at byte " << where;
}

// Two pre-processors at different levels share one cached program per
// pass; each must draw with its own values.
TEST_F(ZoCSmoothBeautifyFilterTest, TwoFiltersAtDifferentLevelsEachDrawTheirOwn) {
  const int w = 64;
  const int h = 36;
  const std::vector<uint8_t> frame = test::PatternRgba(w, h, 7);
  const CpuImage in = CpuImage::FromBytes(w, h, frame);
  const Levels strong{0.9f, 0.6f, 0.5f};
  const Levels light{0.2f, 0.1f, 0};
  std::shared_ptr<ZoCSmoothBeautifyFilter> first = Smooth(strong);
  std::shared_ptr<ZoCSmoothBeautifyFilter> second = Smooth(light);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(test::SmoothReference(in, strong, 1, 0.6).ToBytes(),
                                  test::DrawFrame(first, first, w, h, frame), true, &where),
              4)
        << "strong, at byte " << where;
    EXPECT_LE(test::MaxDifference(test::SmoothReference(in, light, 1, 0.6).ToBytes(),
                                  test::DrawFrame(second, second, w, h, frame), true, &where),
              4)
        << "light, at byte " << where;
  }
}

}  // namespace zo_c_smooth_beautify_filter_test
}  // namespace zomirel
