/*
 * Exercises the watermark stage and its parts on an off-screen GL context by feeding small
 * synthetic frames and reading pixels back. Feed plays the producer for a filter or group, while
 * RecordingTarget captures the sizes and times passed downstream. The cases cover blend
 * arithmetic, canvas placement, the element's clock, mirroring, index handling, aspect fitting and
 * the rotation table.
 */
#include "beauty/beauty/ZoCImage/ZoCWaterMark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_water_mark_test {

using test::RecordingTarget;

// Repeats one four-byte pixel, so a result can be judged from a single sample.
std::vector<uint8_t> FlatRgba(int w, int h, std::vector<uint8_t> rgba) {
  std::vector<uint8_t> out;
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
  return out;
}

// An opaque picture, straight alpha, BGRA.
std::shared_ptr<platform::Image> Picture(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  std::vector<uint8_t> bgra;
  for (int i = 0; i < w * h; ++i) bgra.insert(bgra.end(), {b, g, r, a});
  return platform::Image::FromBgra(w, h, bgra);
}

// Every pixel distinct along x, so a mirrored frame shows.
std::vector<uint8_t> Gradient(int w, int h) {
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y) {
    // The red step of 8 fits a byte up to a width of 32, where the last column holds 248.
    for (int x = 0; x < w; ++x) rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 8), 0, 0, 255});
  }
  return rgba;
}

class ZoCWaterMarkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Without an off-screen context the tests are skipped, not failed.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  static void Feed(const std::shared_ptr<ZoCInput>& input, const std::shared_ptr<ZoCFramebuffer>& source,
                   int64_t index, platform::MediaTime time) {
    // The whole hand-over runs as one block on the queue, with size and framebuffer set before the
    // frame-ready call that may draw.
    run_sync_on_video_processing_queue([&] {
      input->setInputSize(source->size(), index);
      input->setInputFramebuffer(source, index);
      input->newFrameReadyAtTime(time, index);
    });
  }

  static std::vector<uint8_t> Blend(const std::shared_ptr<ZoCAlphaBlendFilter>& blend, std::vector<uint8_t> overlay,
                                    std::vector<uint8_t> frame) {
    blend->disableSecondFrameCheck();
    // The overlay goes to input 1 first; with the second-frame check off, the frame at input 0
    // then blends against it without needing a new overlay.
    Feed(blend, test::FramebufferWithRgba(4, 4, FlatRgba(4, 4, overlay)), 1, platform::MediaTime::Indefinite());
    Feed(blend, test::FramebufferWithRgba(4, 4, FlatRgba(4, 4, frame)), 0, platform::MediaTime::Make(1, 30));
    const std::vector<uint8_t> out = test::ReadOutputRgba(blend);
    // Both inputs are one flat colour, so the first pixel stands for the whole output.
    return {out[0], out[1], out[2], out[3]};
  }

  static uint8_t RedAt(const std::vector<uint8_t>& rgba, int w, int x, int y) {
    return rgba[(static_cast<size_t>(y) * w + x) * 4];
  }
};

TEST_F(ZoCWaterMarkTest, BlendsMixByTheOverlaysAlphaAndKeepTheFramesAlpha) {
  struct Case {
    const char* name;
    bool water;
    std::vector<uint8_t> overlay;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> want;
  };
  // The water blend takes premultiplied overlays: 128 + 0 * (1 - 128/255) = 128, with the frame's
  // alpha of 200 kept. The plain blend at mix 0.5 puts white over black at 127.5, which is why the
  // check allows a difference of 1.
  const Case cases[] = {
      {"premultiplied half grey at half alpha over black", true, {128, 128, 128, 128}, {0, 0, 0, 200},
       {128, 128, 128, 200}},
      {"clear overlay leaves the frame", true, {0, 0, 0, 0}, {30, 60, 90, 255}, {30, 60, 90, 255}},
      {"alpha blend at its default half, white over black", false, {255, 255, 255, 255}, {0, 0, 0, 255},
       {128, 128, 128, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ZoCAlphaBlendFilter> blend;
    if (c.water) {
      blend = ZoCWaterBlendFilter::init();
      EXPECT_EQ(1.0, blend->mix());
    } else {
      blend = ZoCAlphaBlendFilter::init();
      EXPECT_EQ(0.5, blend->mix());
    }
    const std::vector<uint8_t> out = Blend(blend, c.overlay, c.frame);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c.want[k], out[k], 1) << k;
  }
}

TEST_F(ZoCWaterMarkTest, ElementDrawsThePictureAtItsFrameAndCountsItsOwnTime) {
  // The fake clock is in place before the element reads the time, so the elapsed time below is
  // exactly what the test advances.
  test::FakeClock clock;
  std::shared_ptr<ZoCUIElement> element = ZoCUIElement::init();
  // A plain filter as a second target copies the canvas into an output the test can read back.
  std::shared_ptr<ZoCFilter> reader = ZoCFilter::init();
  auto target = std::make_shared<RecordingTarget>();
  element->addTarget(reader);
  element->addTarget(target);
  // The picture is opaque, so premultiplying leaves red at 250, and its size equals the frame's,
  // so no scaling blurs the edges.
  element->updateWithImage(Picture(100, 50, 250, 0, 0), ZoRect{10, 20, 100, 50}, ZoSize{640, 360});
  ASSERT_EQ(1, target->frames);
  EXPECT_TRUE(target->last_time.IsIndefinite());
  EXPECT_EQ(640, target->sizes.back().width);
  EXPECT_EQ(360, target->sizes.back().height);
  int w = 0;
  const std::vector<uint8_t> canvas = test::ReadOutputRgba(reader, &w);
  ASSERT_EQ(640, w);
  // Rows 20..69 from the top: y 290..339 counted from the bottom.
  EXPECT_EQ(250, RedAt(canvas, w, 10, 20));
  // The last covered pixel is 10 + 100 - 1 = 109 across and 20 + 50 - 1 = 69 down; the four checks
  // after it sit one pixel outside an edge.
  EXPECT_EQ(250, RedAt(canvas, w, 109, 69));
  EXPECT_EQ(0, RedAt(canvas, w, 9, 20));
  EXPECT_EQ(0, RedAt(canvas, w, 10, 19));
  EXPECT_EQ(0, RedAt(canvas, w, 110, 69));
  EXPECT_EQ(0, RedAt(canvas, w, 10, 70));

  // updateWithImage passed an indefinite time and left the element's clock unset, so this first
  // timed update reports 0.
  run_sync_on_video_processing_queue([&] { element->updateUsingCurrentTime(); });
  EXPECT_EQ(0, target->last_time.value);
  EXPECT_EQ(600, target->last_time.timescale);
  // Half a second at 600 ticks per second is 300 ticks.
  clock.AdvanceMs(500);
  run_sync_on_video_processing_queue([&] { element->updateUsingCurrentTime(); });
  EXPECT_EQ(300, target->last_time.value);
  EXPECT_EQ(600, target->last_time.timescale);
}

TEST_F(ZoCWaterMarkTest, MirrorTurnsTheCanvasNotTheVideo) {
  const int w = 32;
  const int h = 8;
  const std::vector<uint8_t> frame = Gradient(w, h);
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirrored" : "plain");
    std::shared_ptr<ZoCWaterMark> mark = ZoCWaterMark::init();
    // A green mark over the left quarter.
    mark->setWaterMarkImage(Picture(8, 8, 0, 200, 0), ZoRect{0, 0, 8, 8}, ZoSize{w, h});
    // The flag has to be set before Feed, because the group reads it when the frame's size
    // arrives.
    mark->setWaterMirror(mirror);
    Feed(mark, test::FramebufferWithRgba(w, h, frame), 0, platform::MediaTime::Make(1, 30));
    int ow = 0;
    const std::vector<uint8_t> out = test::ReadOutputRgba(mark->alphaBlendFilter(), &ow);
    ASSERT_EQ(w, ow);
    for (int x = 0; x < w; ++x) {
      // The mark is 8 of 32 columns wide: 0..7 when plain, 24..31 when mirrored.
      const bool marked = mirror ? x >= w - 8 : x < 8;
      // One row is enough, as the mark covers the full height and the gradient is the same in
      // every row.
      const size_t o = (static_cast<size_t>(h / 2) * w + x) * 4;
      // Unmarked columns are compared with the unflipped gradient in both runs, so a mirrored
      // video would fail here.
      EXPECT_EQ(marked ? 0 : frame[o], out[o]) << x;
      EXPECT_EQ(marked ? 200 : 0, out[o + 1]) << x;
    }
  }
}

TEST_F(ZoCWaterMarkTest, AnyIndexAnnouncedToTheGroupIsTheFrame) {
  std::shared_ptr<ZoCWaterMark> mark = ZoCWaterMark::init();
  // An alpha of 0 makes the mark invisible, leaving the fed frame as the only source of colour.
  mark->setWaterMarkImage(Picture(4, 4, 0, 0, 0, 0), ZoRect{0, 0, 4, 4}, ZoSize{4, 4});
  auto target = std::make_shared<RecordingTarget>();
  mark->addTarget(target);
  // Index 1 is announced on purpose: passed on unchanged, it would replace the canvas in the
  // blend. The time value 5 shows that the frame's own timestamp reaches the target.
  Feed(mark, test::FramebufferWithRgba(4, 4, FlatRgba(4, 4, {70, 80, 90, 255})), 1, platform::MediaTime::Make(5, 30));
  ASSERT_EQ(1, target->frames);
  EXPECT_EQ(5, target->last_time.value);
  EXPECT_NEAR(70, test::ReadOutputRgba(mark->alphaBlendFilter())[0], 1);
  // The canvas is still the blend's input 1.
  EXPECT_EQ(mark->uiElement()->framebufferForOutput(), mark->alphaBlendFilter()->secondInputFramebuffer());
}

TEST_F(ZoCWaterMarkTest, OverlayOfAnotherAspectIsDrawnAtItsFittedRectangle) {
  // A 2:1 canvas over a square frame: the canvas fills the middle half of
  // the rows and the frame shows above and below.
  const int n = 16;
  std::shared_ptr<ZoCWaterMark> mark = ZoCWaterMark::init();
  mark->setWaterMarkImage(Picture(32, 16, 0, 250, 0), ZoRect{0, 0, 32, 16}, ZoSize{32, 16});
  Feed(mark, test::FramebufferWithRgba(n, n, FlatRgba(n, n, {90, 0, 0, 255})), 0, platform::MediaTime::Make(1, 30));
  const std::vector<uint8_t> out = test::ReadOutputRgba(mark->alphaBlendFilter());
  for (int y = 0; y < n; ++y) {
    // Fitting 32x16 into 16x16 halves it to 16x8, which centred covers rows 4..11.
    const bool covered = y >= n / 4 && y < 3 * n / 4;
    const size_t o = (static_cast<size_t>(y) * n + n / 2) * 4;
    EXPECT_EQ(covered ? 0 : 90, out[o]) << "row " << y;
    EXPECT_EQ(covered ? 250 : 0, out[o + 1]) << "row " << y;
  }
  std::shared_ptr<ZoCWaterBlendFilter> blend = ZoCWaterBlendFilter::init();
  // With equal sizes there is nothing to fit, so the computed coordinates must equal the standard
  // ones for the same rotation, as four x, y pairs.
  blend->calculateCropTextureCoordinates(ZoSize{64, 64}, ZoSize{64, 64}, kZoCFlipHorizonal);
  const float* standard = ZoCFilter::textureCoordinatesForRotation(kZoCFlipHorizonal);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(standard[i], blend->cropTextureCoordinates()[i]);
}

TEST_F(ZoCWaterMarkTest, QuarterTurnsAndMirrorAsRotationModes) {
  // The tables hold the numeric rotation modes by number of turns, so one turn is 2 plain and 5
  // mirrored. The fifth entry is out of range and expects 0 in both.
  const ZoCRotationMode plain[] = {0, 2, 7, 1, 0};
  const ZoCRotationMode mirrored[] = {4, 5, 3, 6, 0};
  for (int turns = 0; turns < 5; ++turns) {
    EXPECT_EQ(plain[turns], ZoCWaterMark::getRotation(turns, false)) << turns;
    EXPECT_EQ(mirrored[turns], ZoCWaterMark::getRotation(turns, true)) << turns;
  }
}

}  // namespace zo_c_water_mark_test
}  // namespace zomirel
