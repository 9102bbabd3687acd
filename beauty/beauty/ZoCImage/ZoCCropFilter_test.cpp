/*
 * Checks the crop filter's geometry and pixels by pushing frames through it on a headless GL and
 * reading the results back. Each test makes a source framebuffer, sets up a crop and sends one or
 * more frames with Push, which plays the part of the upstream filter. Expected pixels come from a
 * cut made on the CPU, from the plain filter's turn or from flat colours, so the crop is not
 * measured against itself. One test keeps a single crop over several frames, because what it does
 * with a frame depends on how the one before went.
 */
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_crop_filter_test {

class ZoCCropFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping here keeps the body from running without GL.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  static void Push(const std::shared_ptr<ZoCFilter>& filter, const std::shared_ptr<ZoCFramebuffer>& source,
                   ZoCRotationMode rotation = kZoCNoRotation) {
    run_sync_on_video_processing_queue([&] {
      // Rotation goes before size for a reason: the crop's setInputSize overwrites the rotation
      // with its own output angle, while a plain ZoCFilter keeps the one given here. The
      // framebuffer follows, and the frame notice comes last because it starts the work.
      filter->setInputRotation(rotation, 0);
      filter->setInputSize(source->size(), 0);
      filter->setInputFramebuffer(source, 0);
      filter->newFrameReadyAtTime(platform::MediaTime::Make(1, 30), 0);
    });
  }

  static std::shared_ptr<ZoCCropFilter> Crop(ZoRect region, ZoCRotationMode mode, ZoSize output) {
    std::shared_ptr<ZoCCropFilter> crop = ZoCCropFilter::init();
    crop->setCropRegion(region);
    // Has no effect on its own; the angle is taken over when Push sends the input size.
    crop->setOutputAngle(mode);
    crop->setOutputSize(output);
    return crop;
  }

  // Every pixel distinct, so a wrong cut or turn shows.
  static std::vector<uint8_t> Gradient(int w, int h) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Red tells the column and green the row. At 8x6 the largest values are 213 and 205; the
        // bytes would wrap from 9 columns or 7 rows on.
        rgba.insert(rgba.end(), {static_cast<uint8_t>(10 + x * 29), static_cast<uint8_t>(20 + y * 37), 99, 255});
      }
    }
    return rgba;
  }

  // Copies whole rows of tightly packed RGBA. The rectangle must have whole-pixel values and lie
  // inside the picture, as nothing is clamped.
  static std::vector<uint8_t> Cut(const std::vector<uint8_t>& rgba, int w, ZoRect r) {
    std::vector<uint8_t> out;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y) {
      const auto* row = rgba.data() + (static_cast<size_t>(y) * w + static_cast<size_t>(r.x)) * 4;
      out.insert(out.end(), row, row + static_cast<size_t>(r.width) * 4);
    }
    return out;
  }
};

TEST_F(ZoCCropFilterTest, CoordinatesAndOutputSizePerRegionAndMode) {
  struct Case {
    const char* name;
    ZoSize input;
    ZoRect region;
    ZoCRotationMode mode;
    ZoSize output;
    // In the order bottom-left, bottom-right, top-left, top-right, one u, v pair each.
    std::array<float, 8> coordinates;
    ZoSize framebuffer;
  };
  // Regions are given before the turn. The centre cut starts at 160 / 1280 = 0.125 and ends at
  // 1120 / 1280 = 0.875; under mode 2 these fractions stay on u, but the corners they belong to
  // change and the framebuffer's sides swap.
  const Case cases[] = {
      {"centre cut", {1280, 720}, {160, 0, 960, 720}, 0, {960, 720}, {0.125f, 0, 0.875f, 0, 0.125f, 1, 0.875f, 1},
       {960, 720}},
      {"centre cut turned right", {1280, 720}, {160, 0, 960, 720}, 2, {960, 720},
       {0.125f, 1, 0.125f, 0, 0.875f, 1, 0.875f, 0}, {720, 960}},
      // Modes 5 and 6 have each other's coordinates of the graph's table.
      {"mode 5, region the input", {1280, 720}, {0, 0, 1280, 720}, 5, {1280, 720}, {1, 1, 1, 0, 0, 1, 0, 0},
       {720, 1280}},
      {"mode 6, region the input", {1280, 720}, {0, 0, 1280, 720}, 6, {1280, 720}, {0, 0, 0, 1, 1, 0, 1, 1},
       {720, 1280}},
      {"region the input", {1280, 720}, {0, 0, 1280, 720}, 0, {0, 0}, {0, 0, 1, 0, 0, 1, 1, 1}, {1280, 720}},
      {"negative x shows everything", {640, 360}, {-10, 0, 640, 360}, 0, {0, 0}, {0, 0, 1, 0, 0, 1, 1, 1},
       {640, 360}},
      {"never set: one pixel", {640, 360}, {0, 0, 0, 0}, 0, {320, 180}, {0, 0, 0, 0, 0, 0, 0, 0}, {320, 180}},
      {"no output size follows the turned input", {640, 360}, {0, 0, 320, 360}, 1, {0, 0},
       {0.5f, 0, 0.5f, 1, 0, 0, 0, 1}, {360, 640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No pixels are supplied, as only coordinates and sizes are compared here.
    std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(static_cast<int>(c.input.width),
                                                                       static_cast<int>(c.input.height), {});
    std::shared_ptr<ZoCCropFilter> crop = Crop(c.region, c.mode, c.output);
    Push(crop, source);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(c.coordinates[i], crop->cropTextureCoordinates()[i], 1e-6) << i;
    // For the unturned row whose region is the input and which asks for no size, this is the
    // source framebuffer itself, since that crop has nothing to draw.
    std::shared_ptr<ZoCFramebuffer> out = crop->framebufferForOutput();
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.framebuffer.width, out->size().width);
    EXPECT_EQ(c.framebuffer.height, out->size().height);
  }
}

// Reference: the rectangle cut on the CPU, then turned by the plain filter
// (whose table the crop shares but for modes 5 and 6).
TEST_F(ZoCCropFilterTest, PixelsMatchCutThenTurnForEveryMode) {
  // Unequal sides, for the picture as well as for the 4x3 region, make a forgotten swap of width
  // and height show in the output size.
  const int w = 8;
  const int h = 6;
  const std::vector<uint8_t> picture = Gradient(w, h);
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(w, h, picture);
  const ZoRect region{2, 1, 4, 3};
  std::shared_ptr<ZoCFramebuffer> cut = test::FramebufferWithRgba(4, 3, Cut(picture, w, region));
  for (ZoCRotationMode mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    // The requested size equals the region, so nothing is scaled and the pixels can be compared
    // one to one.
    std::shared_ptr<ZoCCropFilter> crop = Crop(region, mode, ZoSize{4, 3});
    Push(crop, source);
    std::shared_ptr<ZoCFilter> turn = ZoCFilter::init();
    // Translates the crop's mode into the graph's numbering, where 5 and 6 have changed places.
    const ZoCRotationMode graphMode = mode == 5 ? 6 : mode == 6 ? 5 : mode;
    // The reference input is already cut, which leaves only the turn to the plain filter.
    Push(turn, cut, graphMode);
    int cw = 0;
    int ch = 0;
    int rw = 0;
    int rh = 0;
    const std::vector<uint8_t> got = test::ReadOutputRgba(crop, &cw, &ch);
    const std::vector<uint8_t> want = test::ReadOutputRgba(turn, &rw, &rh);
    ASSERT_EQ(rw, cw);
    ASSERT_EQ(rh, ch);
    ASSERT_EQ(want.size(), got.size());
    // One step of difference is allowed for rounding between bytes and floats. The assertion stops
    // at the first wrong byte instead of reporting them all.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(want[i], got[i], 1) << "byte " << i;
  }
}

TEST_F(ZoCCropFilterTest, RegionLargerThanInputFitsTheWholeInputBetweenBands) {
  const int w = 48;
  const int h = 24;
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(w, h, std::vector<uint8_t>(w * h * 4, 255));
  struct Case {
    ZoCRotationMode mode;
    bool bandsAcrossX;  // the cleared bands are columns, not rows
  };
  // Region 48x32 over 48x24: a = 3/2 < b = 2, so the picture spans 3/4 of
  // the axis that carries the input's height.
  for (const Case& c : {Case{0, false}, Case{7, false}, Case{2, true}, Case{5, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    // With no output size asked for, the output takes the turned input's size: 48x24 for modes 0
    // and 7, 24x48 for modes 2 and 5.
    std::shared_ptr<ZoCCropFilter> crop = Crop(ZoRect{0, 0, 48, 32}, c.mode, ZoSize{});
    // Blue has no red and the picture is pure white, so the red byte alone tells band from
    // picture.
    crop->setBackgroundColor(0, 0, 1, 1);
    Push(crop, source);
    int ow = 0;
    int oh = 0;
    const std::vector<uint8_t> out = test::ReadOutputRgba(crop, &ow, &oh);
    ASSERT_EQ(c.bandsAcrossX ? h : w, ow);
    ASSERT_EQ(c.bandsAcrossX ? w : h, oh);
    const int across = c.bandsAcrossX ? ow : oh;
    // The axis measured is 24 pixels long in all four cases, so each band is 3 wide and the
    // picture fills the 18 between them.
    const int band = across / 8;  // (1 - 3/4) / 2
    for (int i = 0; i < across; ++i) {
      // Walks along the middle line of the output, crossing both bands.
      const int x = c.bandsAcrossX ? i : ow / 2;
      const int y = c.bandsAcrossX ? oh / 2 : i;
      const uint8_t red = out[(static_cast<size_t>(y) * ow + x) * 4];
      const bool inBand = i < band || i >= across - band;
      EXPECT_EQ(inBand ? 0 : 255, red) << "at " << i;
    }
  }
}

TEST_F(ZoCCropFilterTest, AngleAppliesFromTheNextInputSize) {
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(64, 36, {});
  std::shared_ptr<ZoCCropFilter> crop = Crop(ZoRect{}, kZoCNoRotation, ZoSize{});
  Push(crop, source);
  // Changes the angle without sending a size. The rotation must still read as none after this
  // block, and turn right once the next Push brings a size.
  run_sync_on_video_processing_queue([&] {
    crop->setOutputAngle(kZoCRotateRight);
    crop->setInputRotation(kZoCNoRotation, 0);
  });
  EXPECT_EQ(kZoCNoRotation, crop->inputRotation());
  Push(crop, source);
  EXPECT_EQ(kZoCRotateRight, crop->inputRotation());
  // The 64x36 input comes out 36 wide, so the new angle reached the output size as well.
  EXPECT_EQ(36, crop->framebufferForOutput()->size().width);
}

// A crop that would copy its input hands the input's framebuffer on; once
// it has a real cut to make it draws into one of its own again, never into
// the input it passed on before.
TEST_F(ZoCCropFilterTest, IdentityPassesTheInputOnAndACutDrawsIntoItsOwn) {
  const int w = 8;
  const int h = 6;
  const std::vector<uint8_t> picture = Gradient(w, h);
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(w, h, picture);
  struct Step {
    const char* name;
    ZoRect region;
    ZoCRotationMode mode;
    ZoSize output;
    bool passes;
  };
  // The order matters. Two passes in a row come before the first draw, so the cut must find a
  // framebuffer of its own and not take the input's. The fourth step passes again after a draw,
  // and the fifth has to return to the framebuffer set aside then.
  const Step steps[] = {
      {"whole, no size asked", {0, 0, 8, 6}, kZoCNoRotation, {}, true},
      {"whole at its own size", {0, 0, 8, 6}, kZoCNoRotation, {8, 6}, true},
      {"a cut", {2, 1, 4, 3}, kZoCNoRotation, {4, 3}, false},
      {"whole again", {0, 0, 8, 6}, kZoCNoRotation, {8, 6}, true},
      {"whole, scaled", {0, 0, 8, 6}, kZoCNoRotation, {4, 3}, false},
      {"whole, mirrored", {0, 0, 8, 6}, kZoCFlipHorizonal, {8, 6}, false},
  };
  // One crop serves all the steps, so that its state carries over from frame to frame.
  std::shared_ptr<ZoCCropFilter> crop = Crop(ZoRect{}, kZoCNoRotation, ZoSize{});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    crop->setCropRegion(step.region);
    crop->setOutputAngle(step.mode);
    crop->setOutputSize(step.output);
    Push(crop, source);
    EXPECT_EQ(step.passes, crop->passedThrough());
    std::shared_ptr<ZoCFramebuffer> out;
    run_sync_on_video_processing_queue([&] { out = crop->framebufferForOutput(); });
    // Compares the framebuffer objects themselves: a handed-on frame must be the source, and a
    // drawn one must be something else.
    EXPECT_EQ(step.passes, out == source);
    // The input is as it was made, whatever was drawn.
    int sw = 0;
    int sh = 0;
    std::vector<uint8_t> kept;
    // Reads the source back directly. Its framebuffer has to be bound with the shared context
    // current, since glReadPixels takes its pixels from the bound framebuffer.
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      sw = static_cast<int>(source->size().width);
      sh = static_cast<int>(source->size().height);
      kept.resize(static_cast<size_t>(sw) * sh * 4);
      source->activateFramebuffer();
      glReadPixels(0, 0, sw, sh, GL_RGBA, GL_UNSIGNED_BYTE, kept.data());
    });
    ASSERT_EQ(picture.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_NEAR(picture[i], kept[i], 1) << "byte " << i;
    // A handed-on frame has no picture of its own; the source was checked just above.
    if (step.passes) continue;
    int cw = 0;
    int ch = 0;
    const std::vector<uint8_t> got = test::ReadOutputRgba(crop, &cw, &ch);
    EXPECT_EQ(step.output.width, cw);
    EXPECT_EQ(step.output.height, ch);
    // Holds for the step named a cut and for no other drawing step: the scaled one asks for a
    // width of 4 from a region of 8, and the mirrored one has a mode.
    if (step.mode == kZoCNoRotation && step.output.width == step.region.width) {
      // An unscaled cut: the rectangle's own pixels.
      const std::vector<uint8_t> want = Cut(picture, w, step.region);
      ASSERT_EQ(want.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(want[i], got[i], 1) << "byte " << i;
    }
  }
}

}  // namespace zo_c_crop_filter_test
}  // namespace zomirel
