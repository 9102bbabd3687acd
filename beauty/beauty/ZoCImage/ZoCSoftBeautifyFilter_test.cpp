/*
 * Checks the one-pass style and the sharpen filter on an off-screen GL context, comparing drawn
 * pixels with a CPU computation and reading back the values the group hands to its filters. Levels
 * are set on the group first and arrive with a drawn frame, so the tests look at the filters
 * before and after a draw. The sharpen filter is also run on its own, where its strength and the
 * input's alpha can be varied directly.
 */
#include "beauty/beauty/ZoCImage/ZoCSoftBeautifyFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"
#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_soft_beautify_filter_test {

using test::CpuImage;
using test::Rgba;
using Levels = test::BeautyLevels;

// The choice of sharpening is made when the group is built; the levels can change later, from one
// frame to the next.
std::shared_ptr<ZoCSoftBeautifyFilter> Soft(bool sharpen, const Levels& levels) {
  std::shared_ptr<ZoCSoftBeautifyFilter> soft = ZoCSoftBeautifyFilter::initWithSharpnessEnhancement(sharpen);
  soft->setBeautyLevel(levels.beauty);
  soft->setWhitenessLevel(levels.white);
  soft->setRuddinessLevel(levels.ruddy);
  return soft;
}

// A skip raised in SetUp keeps the test body from running, so a machine without off-screen GL
// reports skips, not failures.
class ZoCSoftBeautifyFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCSoftBeautifyFilterTest, StyleAgainstTheCpuFormula) {
  const int w = 48;
  const int h = 32;
  std::vector<uint8_t> frame = test::PatternRgba(w, h, 7);
  // Alpha is 100 throughout, so an opaque output can't simply be the input's alpha passed on.
  for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 100;
  const CpuImage in = CpuImage::FromBytes(w, h, frame);
  struct Case {
    const char* name;
    Levels levels;
    bool sharpen;
  };
  for (const Case& c : {Case{"all levels 0: the input, opaque", {0, 0, 0}, false},
                        Case{"levels without sharpening", {0.7f, 0.4f, 0.5f}, false},
                        Case{"levels with sharpening", {0.6f, 0.3f, 0.8f}, true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ZoCSoftBeautifyFilter> soft = Soft(c.sharpen, c.levels);
    const std::vector<uint8_t> out = test::DrawFrame(soft, soft, w, h, frame);
    // The expected image follows the drawing order, smoothing first and then sharpening. 0.4 is
    // the group's sharpening factor, so beauty 0.6 sharpens by 0.24.
    CpuImage want = test::SoftReference(in, c.levels);
    // The sharpening reads the smoothing's 8-bit framebuffer.
    if (c.sharpen) want = test::Sharpened(want.Stored(), c.levels.beauty * 0.4f);
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(want.ToBytes(), out, true, &where), 3) << "at byte " << where;
    // Holds for the first case, whose other levels are 0 too: the colours must come through
    // unchanged. This comparison has to leave alpha out, as the input's 100 is far from an opaque
    // output.
    if (c.levels.beauty == 0) {
      EXPECT_LE(test::MaxDifference(frame, out), 1);
    }
  }
}

TEST_F(ZoCSoftBeautifyFilterTest, LevelsReachTheFiltersWithTheNextFrame) {
  std::shared_ptr<ZoCSoftBeautifyFilter> soft = Soft(true, {0.5f, 0.25f, 0.75f});
  ASSERT_NE(nullptr, soft->sharpenFilter());
  EXPECT_EQ(soft->sharpenFilter(), soft->terminalFilter());
  // The group already holds its levels here, yet the filters still have their initial 0, because
  // no frame has come.
  EXPECT_EQ(0, soft->sharpenFilter()->sharpness());
  EXPECT_EQ(0, soft->smoothFilter()->beautyLevel());
  test::DrawFrame(soft, soft, 8, 8, test::PatternRgba(8, 8));
  // Beauty 0.5 * 0.4 = 0.2. The levels 0.5, 0.25 and 0.75 are exact as floats, so they arrive
  // unchanged as doubles; whiteness arrives as the bright level and ruddiness as the tone level.
  EXPECT_NEAR(0.2, soft->sharpenFilter()->sharpness(), 1e-9);
  EXPECT_DOUBLE_EQ(0.5, soft->smoothFilter()->beautyLevel());
  EXPECT_DOUBLE_EQ(0.25, soft->smoothFilter()->brightLevel());
  EXPECT_DOUBLE_EQ(0.75, soft->smoothFilter()->toneLevel());

  std::shared_ptr<ZoCSoftBeautifyFilter> plain = ZoCSoftBeautifyFilter::init();
  EXPECT_EQ(nullptr, plain->sharpenFilter());
  EXPECT_EQ(plain->smoothFilter(), plain->terminalFilter());
}

TEST_F(ZoCSoftBeautifyFilterTest, StepOffsetCountsTheInputAsItArrivesWhateverItsRotation) {
  std::shared_ptr<ZoCSoftBeautifyFilter> soft = ZoCSoftBeautifyFilter::init();
  // The rotation is set ahead of the size. A left turn makes a 1280x720 input 720 wide, but the
  // step across must stay 2 / 1280.
  for (ZoCRotationMode mode : {kZoCNoRotation, kZoCRotateLeft, kZoCRotateRightFlipHorizontal}) {
    run_sync_on_video_processing_queue([&] {
      soft->setInputRotation(mode, 0);
      soft->setInputSize(ZoSize{1280, 720}, 0);
    });
    EXPECT_DOUBLE_EQ(2.0 / 1280, soft->smoothFilter()->singleStepOffset().width) << "mode " << mode;
    EXPECT_DOUBLE_EQ(2.0 / 720, soft->smoothFilter()->singleStepOffset().height) << "mode " << mode;
  }
}

TEST_F(ZoCSoftBeautifyFilterTest, SharpenWeightsAndItsAlphaGate) {
  const int w = 10;
  const int h = 6;
  struct Case {
    const char* name;
    double sharpness;
    uint8_t alpha;
  };
  for (const Case& c : {Case{"sharpness 0: RGB through, opaque", 0, 128}, Case{"sharpness 1: 5 and -1", 1, 255},
                        Case{"half sharpness, half gated", 0.5, 128}, Case{"alpha 0: no sharpening", 1, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = test::PatternRgba(w, h, 11);
    for (size_t i = 3; i < frame.size(); i += 4) frame[i] = c.alpha;
    std::shared_ptr<ZoCSharpFilter> sharp = ZoCSharpFilter::init();
    sharp->setSharpness(c.sharpness);
    const std::vector<uint8_t> out = test::DrawFrame(sharp, sharp, w, h, frame);
    const std::vector<uint8_t> want =
        test::Sharpened(CpuImage::FromBytes(w, h, frame), static_cast<float>(c.sharpness)).ToBytes();
    EXPECT_LE(test::MaxDifference(want, out, true), 2);
    // With no strength or with alpha 0 the colours must equal the input's. Alpha is again left
    // out, since the sharpness 0 case turns 128 into opaque.
    if (c.sharpness == 0 || c.alpha == 0) {
      EXPECT_LE(test::MaxDifference(frame, out), 1);
    }
  }
  // The steps turn with the input.
  std::shared_ptr<ZoCSharpFilter> sharp = ZoCSharpFilter::init();
  // Here the turn does count: 640x480 rotated right is 480 wide and 640 high, which gives steps of
  // 1 / 480 and 1 / 640.
  run_sync_on_video_processing_queue([&] {
    sharp->setInputRotation(kZoCRotateRight, 0);
    sharp->setupFilterForSize(ZoSize{640, 480});
  });
  EXPECT_FLOAT_EQ(1.0f / 480, sharp->imageWidthFactor());
  EXPECT_FLOAT_EQ(1.0f / 640, sharp->imageHeightFactor());
}

TEST_F(ZoCSoftBeautifyFilterTest, RuddinessMatrixTurnsWhiteRedderBeforeTheMix) {
  const Rgba white{1, 1, 1, 1};
  // Ruddiness is mixed in at 0.7 of its level, so 1 / 0.7 brings the weight to 1 and shows the
  // matrix result alone.
  const Rgba full = test::Ruddy(white, 1 / 0.7f);
  EXPECT_NEAR(0.9894, full[0], 1e-4);
  EXPECT_NEAR(0.8866, full[1], 1e-4);
  EXPECT_NEAR(1.1316, full[2], 1e-4);
  // The shader's matrix is the same: white at ruddiness 1 mixes 0.7 of it.
  std::shared_ptr<ZoCSoftBeautifyFilter> soft = Soft(false, {0, 0, 1});
  const std::vector<uint8_t> out = test::DrawFrame(soft, soft, 2, 2, std::vector<uint8_t>(16, 255));
  ASSERT_EQ(16u, out.size());
  // At weight 0.7 white becomes 1 - 0.7 * 0.0106 = 0.9926 in red, or 253, and 1 - 0.7 * 0.1134 =
  // 0.9206 in green, or 235. Blue would reach 1.092 and is cut off at 255.
  EXPECT_NEAR(253, out[0], 1);
  EXPECT_NEAR(235, out[1], 1);
  EXPECT_EQ(255, out[2]);
}

}  // namespace zo_c_soft_beautify_filter_test
}  // namespace zomirel
