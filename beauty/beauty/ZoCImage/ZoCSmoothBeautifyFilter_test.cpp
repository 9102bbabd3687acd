/*
 * Checks the smoothing style on an off-screen GL context: the numbers it derives from a frame's
 * size, its pixels against a CPU computation of the same style, and drawing that is limited to
 * what a later crop reads. The pixel tests store levels on the group, draw a frame, which hands
 * those levels to the passes, then read the output back and compare it within a small tolerance.
 * Sizes and framebuffers of the inner filters are fetched on the video processing queue.
 */
#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "platform/video/SampleBuffer.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_smooth_beautify_filter_test {

using test::CpuImage;
using test::RecordingTarget;
using Levels = test::BeautyLevels;

// An NV12 camera frame made of the test pattern: luma from its green, the
// chroma from its red and blue.
std::shared_ptr<platform::SampleBuffer> PatternNV12(int w, int h, uint32_t seed) {
  const std::vector<uint8_t> rgba = test::PatternRgba(w, h, seed);
  std::shared_ptr<platform::PixelBuffer> pixels =
      platform::PixelBuffer::Create(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // Null when the buffer can't be made or locked; the caller asserts on the sample before using
  // it.
  if (!pixels || pixels->Lock(0) != 0) return nullptr;
  for (int y = 0; y < h; ++y) {
    // Rows are found by the plane's own stride, which may be larger than w. Luma is byte 1 of each
    // RGBA pixel.
    uint8_t* row = pixels->BaseAddressOfPlane(0) + static_cast<size_t>(y) * pixels->BytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) row[x] = rgba[(static_cast<size_t>(y) * w + x) * 4 + 1];
  }
  // One chroma pair serves a 2x2 block and is taken from the block's top left pixel. Sizes should
  // be even, since an odd last row or column gets no chroma written here.
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(1) + static_cast<size_t>(y) * pixels->BytesPerRowOfPlane(1);
    for (int x = 0; x < w / 2; ++x) {
      const size_t at = (static_cast<size_t>(2 * y) * w + 2 * x) * 4;
      // Cb comes first, then Cr. Halving and adding 64 keeps both between 64 and 191: 0 gives 64,
      // 255 gives 127 + 64 = 191.
      row[2 * x] = static_cast<uint8_t>(64 + rgba[at + 2] / 2);
      row[2 * x + 1] = static_cast<uint8_t>(64 + rgba[at] / 2);
    }
  }
  pixels->Unlock(0);
  platform::SampleTimingInfo timing;
  // Seed n is stamped n/30 s, so the rising seeds of the cut test also give rising times.
  timing.presentation_time = platform::MediaTime::Make(seed, 30);
  return platform::SampleBuffer::CreateForImageBuffer(std::move(pixels), timing);
}

// The levels rest in the group until a frame is drawn, so a caller has to draw before looking at
// what a pass received.
std::shared_ptr<ZoCSmoothBeautifyFilter> Smooth(const Levels& levels) {
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  smooth->setBeautyLevel(levels.beauty);
  smooth->setWhitenessLevel(levels.white);
  smooth->setRuddinessLevel(levels.ruddy);
  return smooth;
}

// Without an off-screen context the tests are skipped rather than failed: a skip raised in SetUp
// keeps the test body from running.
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
  // Halving goes on until the longer side is below 960: 1920 gives 960, which is not yet below,
  // then 480, so d = 4, while 959 stays as it is. The sharpening factor is the longer side over
  // the shorter, divided by 16/9 for landscape or 9/16 for portrait, times 0.6: 640x480 gives
  // 1.3333 / 1.7778 * 0.6 = 0.45 and 720x1280 about 1.896.
  const std::vector<Case> cases = {
      {1280, 720, 2, 0.6, {640, 360}, {4.0 / 1280, 4.0 / 720}},
      {720, 1280, 2, (1280.0 / 720) / 0.5625 * 0.6, {360, 640}, {4.0 / 720, 4.0 / 1280}},
      {1920, 1080, 4, 0.6, {480, 270}, {4.0 / 1920, 4.0 / 1080}},
      {959, 540, 1, (959.0 / 540) / 1.7777777777777777 * 0.6, {959, 540}, {}},
      {640, 480, 1, 0.45, {640, 480}, {3.0 / 640, 3.0 / 480}},
      // Square frames count as portrait.
      {500, 500, 1, 1.0 / 0.5625 * 0.6, {500, 500}, {2.25 / 500, 2.25 / 500}},
  };
  // One filter takes the sizes in turn, so a value left over from the size before would show: d
  // has to go back from 4 at 1920 to 1 at 959.
  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // No pixels are given because nothing is drawn here; setting the framebuffer alone must update
    // sizes and factors.
    std::shared_ptr<ZoCFramebuffer> frame =
        test::FramebufferWithRgba(static_cast<int>(c.w), static_cast<int>(c.h), {});
    run_sync_on_video_processing_queue([&] { smooth->setInputFramebuffer(frame, 0); });
    EXPECT_EQ(c.d, smooth->downSampleFactor());
    // 959x540 expects about 0.5994, so the tolerance still tells it from the 0.6 of an exact 16:9
    // frame.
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
      // The reduced size and d cancel out to a fraction of the full frame: 1920x1080 has 4 / 4 /
      // 480 = 4 / 1920 across.
      const ZoSize step = ZoCSmoothTexelOffsets(mask, c.d);
      EXPECT_FLOAT_EQ(static_cast<float>(c.step.width), static_cast<float>(step.width));
      EXPECT_FLOAT_EQ(static_cast<float>(c.step.height), static_cast<float>(step.height));
    }
  }
}

// Beauty 0.9 times the 16:9 factor 0.6 gives the sharpness 0.54; the tolerance covers 0.9f not
// being exactly 0.9. The steps are read from the two passes after the draw: 4 / 2 / 640 = 4 / 1280
// across and 4 / 2 / 360 = 4 / 720 down.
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
  // Levels at 0 and at 1 stand at the ends, with a mixed set between them. 64x36 is 16:9 and far
  // below 960, so the reference is given reduction 1 and factor 0.6.
  for (const Levels& levels : {Levels{0, 0, 0}, Levels{0.8f, 0.5f, 0.4f}, Levels{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "levels " << levels.beauty << ", " << levels.white << ", " << levels.ruddy);
    std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth(levels);
    const std::vector<uint8_t> out = test::DrawFrame(smooth, smooth, w, h, frame);
    EXPECT_DOUBLE_EQ(0.6, smooth->sharpFactor());
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(test::SmoothReference(in, levels, 1, 0.6).ToBytes(), out, true, &where), 4)
        << "at byte " << where;
  }
  // At half size the mix reads the smoothing through linear filtering. The
  // means' taps are two texels apart at 16:9 (on texel centres) and one and
  // a half at 4:3 (between them).
  struct Big {
    int w, h;
    double sharpFactor;
  };
  // 960 is the smallest longer side that is still halved, to 480, so both sizes run at d = 2 while
  // their blur steps and sharpening factors differ.
  for (const Big& b : {Big{960, 540, 0.6}, Big{960, 720, 0.45}}) {
    SCOPED_TRACE(testing::Message() << b.w << "x" << b.h);
    const std::vector<uint8_t> big = test::PatternRgba(b.w, b.h, 31);
    const Levels levels{0.7f, 0.3f, 0.2f};
    std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = Smooth(levels);
    const std::vector<uint8_t> out = test::DrawFrame(smooth, smooth, b.w, b.h, big);
    EXPECT_EQ(2, smooth->downSampleFactor());
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(
                  test::SmoothReference(CpuImage::FromBytes(b.w, b.h, big), levels, 2, b.sharpFactor).ToBytes(), out,
                  true, &where),
              4)
        << "at byte " << where;
  }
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
  // The draws alternate strong, light, strong, light. In the second round the first filter draws
  // right after the other one has sent its values to the shared programs, so a filter that sent
  // its own only once would come out with the light levels.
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

// A crop's cut after the style: the camera input, the reduced mask and
// means, the mix and the sharpening draw only what the cut needs of them.
// The cut must be what a chain that draws everything gives, frame after
// frame and across a change of size (whose first frame is drawn whole);
// away from the cut the passes keep an earlier frame; and the input's
// picture, read whole, is the whole frame.
TEST_F(ZoCSmoothBeautifyFilterTest, UnderACutTheChainDrawsOnlyWhatTheCutNeeds) {
  struct Chain {
    std::shared_ptr<ZoCYUV2RGBInput> input;
    std::shared_ptr<ZoCSmoothBeautifyFilter> smooth;
    std::shared_ptr<ZoCCropFilter> crop;
  };
  const Levels levels{0.7f, 0.3f, 0.2f};
  // Both chains are built alike up to the crop, so a difference between their cuts can come only
  // from how much was drawn.
  auto make = [&](bool readsAll) {
    Chain chain{ZoCYUV2RGBInput::init(), Smooth(levels), ZoCCropFilter::init()};
    chain.input->setDataType(kZoCDataTypeNV12);
    chain.input->addTarget(chain.smooth);
    chain.smooth->addTarget(chain.crop);
    // A target that reads all of the style's picture, and so all of
    // everything before it.
    if (readsAll) chain.smooth->addTarget(std::make_shared<RecordingTarget>());
    return chain;
  };
  Chain cut = make(false);
  Chain whole = make(true);
  // Returns the whole mask of the latest frame, including the parts that frame left undrawn.
  auto maskOf = [](const Chain& chain) {
    std::shared_ptr<ZoCFramebuffer> framebuffer;
    run_sync_on_video_processing_queue([&] { framebuffer = chain.smooth->maskFilter()->framebufferForOutput(); });
    return test::ReadFramebufferRgba(framebuffer);
  };
  auto inputOf = [](const Chain& chain) { return test::ReadOutputRgba(chain.input); };

  // The cut is in pixels of the full frame: {160, 80, 960, 560} in 1280x720 leaves 160 columns on
  // either side and 80 rows above and below.
  struct Frame {
    int w, h;
    ZoRect cut;
  };
  // Cut on all four sides; the smaller size's first frame, whose cut lies
  // inside the larger frame, is drawn whole.
  const std::vector<Frame> frames = {{1280, 720, {160, 80, 960, 560}},
                                     {1280, 720, {160, 80, 960, 560}},
                                     {960, 540, {120, 60, 720, 420}},
                                     {960, 540, {120, 60, 720, 420}}};
  // The cut chain's mask and input as they stood after the previous frame; they are compared in
  // round 1, where both frames have the same size.
  std::vector<uint8_t> maskBefore;
  std::vector<uint8_t> inputBefore;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    SCOPED_TRACE(testing::Message() << "frame " << i << ", " << f.w << "x" << f.h);
    std::shared_ptr<platform::SampleBuffer> sample = PatternNV12(f.w, f.h, static_cast<uint32_t>(i + 1));
    ASSERT_NE(nullptr, sample);
    // Both chains get the same sample. The region is set before the frame goes in, because the
    // passes ahead of the crop draw according to it. An output of the cut's own size leaves
    // nothing to scale.
    for (const Chain* chain : {&cut, &whole}) {
      chain->crop->setCropRegion(f.cut);
      chain->crop->setOutputSize(ZoSize{f.cut.width, f.cut.height});
      chain->input->processSampleBuffer(sample.get());
    }
    int cw = 0;
    int ch = 0;
    const std::vector<uint8_t> got = test::ReadOutputRgba(cut.crop, &cw, &ch);
    ASSERT_EQ(f.cut.width, cw);
    ASSERT_EQ(f.cut.height, ch);
    size_t where = 0;
    // A pass that drew too little would leave pixels of an earlier frame near the cut's border,
    // and since every frame has its own seed they would show up as a difference.
    EXPECT_LE(test::MaxDifference(test::ReadOutputRgba(whole.crop), got, true, &where), 1) << "at byte " << where;

    const std::vector<uint8_t> mask = maskOf(cut);
    // Copied before the picture is asked for further down, so it shows what the cut alone caused
    // to be drawn.
    const std::vector<uint8_t> input = inputOf(cut);
    // Frame 0 is the first of its size and fills everything, so round 1 has a complete earlier
    // picture to find at the edges. The cut begins at x = 160, which is 80 in the mask. Each mean
    // reaches two steps of two mask texels, 4 in all, so stopping at 40 leaves wide room.
    if (i == 1) {
      // The mask (half size) left of x = 40 and the input left of x = 80 are
      // well outside what the cut needs: the first frame's; the middle is
      // this frame's.
      const std::vector<uint8_t> maskNow = maskOf(whole);
      const std::vector<uint8_t> inputNow = inputOf(whole);
      // Counts where this frame's mask, taken from the chain that draws everything, differs from
      // the earlier one. At zero the equality check would pass even if the edge had been redrawn.
      int changed = 0;
      for (int y = 0; y < f.h / 2; ++y) {
        for (int x = 0; x < 40; ++x) {
          // Mask rows are f.w / 2 = 640 pixels long. The comparison is exact because a pixel that
          // is not drawn keeps its bytes.
          const size_t at = (static_cast<size_t>(y) * (f.w / 2) + x) * 4;
          ASSERT_EQ(maskBefore[at + 1], mask[at + 1]) << "mask " << x << "," << y;
          changed += maskNow[at + 1] != maskBefore[at + 1] ? 1 : 0;
        }
      }
      EXPECT_GT(changed, 0) << "the two frames' masks must differ there";
      for (int y = 0; y < f.h; ++y) {
        for (int x = 0; x < 80; ++x) {
          const size_t at = (static_cast<size_t>(y) * f.w + x) * 4;
          ASSERT_EQ(inputBefore[at + 1], input[at + 1]) << "input " << x << "," << y;
        }
      }
      // The mask's centre, column 320 of row 180, lies inside the cut and must show this frame,
      // not the kept one.
      const size_t middle = (static_cast<size_t>(f.h / 4) * (f.w / 2) + f.w / 4) * 4;
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(maskNow[middle + c], mask[middle + c], 1) << "channel " << c;
      // Read whole, the input's picture is all of this frame.
      std::shared_ptr<ZoCRGBAImage> picture = cut.input->newCGImageFromCurrentlyProcessedOutput();
      ASSERT_NE(nullptr, picture);
      // The left columns just found to be old in the framebuffer must be current in the picture.
      EXPECT_LE(test::MaxDifference(inputNow, picture->bytes, false, &where), 1) << "at byte " << where;
    }
    maskBefore = mask;
    inputBefore = input;
  }
}

}  // namespace zo_c_smooth_beautify_filter_test
}  // namespace zomirel
