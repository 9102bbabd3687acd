/*
 * Checks the beauty filter group on an off-screen GL context: the reduced working size, the path
 * of levels into uniforms, and the drawn pixels against a CPU reference. Each test builds a fresh
 * group through Fenwa and, where pixels or uniforms matter, pushes a generated pattern through it
 * with DrawFrame. Pixel comparisons allow a small difference per byte, since GPU and CPU
 * arithmetic round differently.
 */
#include "beauty/beauty/ZoCImage/ZoCFenwaFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_fenwa_filter_test {

using test::CpuImage;

// The flag passed as true has no effect on the filter, so the three levels alone decide the
// result.
std::shared_ptr<ZoCFenwaFilter> Fenwa(float beauty, float white, float ruddy) {
  std::shared_ptr<ZoCFenwaFilter> fenwa = ZoCFenwaFilter::initWithSharpnessEnhancement(true);
  fenwa->setBeautyLevel(beauty);
  fenwa->setWhitenessLevel(white);
  fenwa->setRuddinessLevel(ruddy);
  return fenwa;
}

class ZoCFenwaFilterTest : public testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without GL reports a
  // skip and not a failure.
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCFenwaFilterTest, MeanAndVarianceWorkWithTheShorterSideAt360) {
  struct Case {
    ZoSize in, reduced;
  };
  // The cases cover both orientations, a shorter side of exactly 360, a smaller frame that must
  // not grow, and rounding: 1001 x 360 / 999 = 360.7 becomes 361.
  for (const Case& c : {Case{{1920, 1080}, {640, 360}}, Case{{1280, 720}, {640, 360}}, Case{{720, 1280}, {360, 640}},
                        Case{{480, 360}, {480, 360}}, Case{{300, 200}, {300, 200}}, Case{{1001, 999}, {361, 360}}}) {
    SCOPED_TRACE(testing::Message() << c.in.width << "x" << c.in.height);
    const ZoSize reduced = FwBeautyReducedSize(c.in);
    EXPECT_EQ(c.reduced.width, reduced.width);
    EXPECT_EQ(c.reduced.height, reduced.height);
  }
  // The filters announce the reduced size to their targets.
  std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(0, 0, 0);
  ZoSize blur;
  ZoSize border;
  // Sizes are set and read back in one block on the queue, where the filters do their work.
  run_sync_on_video_processing_queue([&] {
    fenwa->setInputSize(ZoSize{1920, 1080}, 0);
    blur = fenwa->smoothBlurFilter()->outputFrameSize();
    border = fenwa->borderFilter()->sizeOfFBO();
  });
  EXPECT_EQ(640, blur.width);
  EXPECT_EQ(360, blur.height);
  EXPECT_EQ(640, border.width);
  EXPECT_EQ(360, border.height);
}

TEST_F(ZoCFenwaFilterTest, LevelsReachTheSmoothFilterAndItsUniformsAtTheNextFrame) {
  std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(0.5f, 0.3f, 0.2f);
  // 0.5 is exact in a float and survives the widening to double, while 0.3f and 0.2f do not equal
  // the double literals and need a tolerance.
  EXPECT_DOUBLE_EQ(0.5, fenwa->smoothFilter()->blurStrength());
  EXPECT_NEAR(0.3, fenwa->smoothFilter()->whitenStrength(), 1e-6);
  EXPECT_NEAR(0.2, fenwa->smoothFilter()->redStrength(), 1e-6);
  test::DrawFrame(fenwa, fenwa, 32, 24, test::PatternRgba(32, 24));
  // The sent value is 0.3 x 0.5 x 0.5 = 0.075.
  EXPECT_FLOAT_EQ(0.075f, fenwa->smoothFilter()->sentSharpenStrength());
  // The sharpening's neighbours are a fixed fraction of the frame.
  EXPECT_DOUBLE_EQ(1.0 / 360, fenwa->smoothFilter()->sentTexelOffsets().width);
  EXPECT_DOUBLE_EQ(1.0 / 640, fenwa->smoothFilter()->sentTexelOffsets().height);
  // An empty size makes the smooth filter fall back to its output size, here 32 pixels wide.
  fenwa->setSmoothSharpenSize(ZoSize{});
  test::DrawFrame(fenwa, fenwa, 32, 24, test::PatternRgba(32, 24));
  EXPECT_DOUBLE_EQ(1.0 / 32, fenwa->smoothFilter()->sentTexelOffsets().width);
}

TEST_F(ZoCFenwaFilterTest, StyleAgainstTheCpuFormula) {
  const int w = 48;
  const int h = 32;
  std::vector<uint8_t> frame = test::PatternRgba(w, h, 17);
  // The left third dark in red: never smoothed.
  for (int y = 0; y < h; ++y) {
    // Red runs from 20 to 35 of 255, at most about 0.14, so the skin weight is 0 whatever the mean
    // is.
    for (int x = 0; x < w / 3; ++x) frame[(static_cast<size_t>(y) * w + x) * 4] = static_cast<uint8_t>(20 + x);
  }
  // An alpha other than 255 shows whether the frame's own alpha is carried through, as the
  // intermediate blurs write 1.
  for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 200;
  const CpuImage in = CpuImage::FromBytes(w, h, frame);

  {
    SCOPED_TRACE("all levels 0: the input");
    std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(0, 0, 0);
    // At zero strength each mix returns its first input, apart from a whitening weight of 0.00001,
    // so one step of rounding is all that is allowed.
    EXPECT_LE(test::MaxDifference(frame, test::DrawFrame(fenwa, fenwa, w, h, frame), true), 1);
  }
  struct Case {
    float beauty, white, ruddy;
  };
  for (const Case& c : {Case{0.5f, 0.2f, 0.3f}, Case{1, 0.6f, 1}}) {
    SCOPED_TRACE(testing::Message() << "beauty " << c.beauty);
    std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(c.beauty, c.white, c.ruddy);
    const std::vector<uint8_t> out = test::DrawFrame(fenwa, fenwa, w, h, frame);
    // The reference takes the sharpening strength explicitly, so the filter's own rule is repeated
    // here: beauty 0.5 gives 0.075 and beauty 1 gives 0.3.
    const test::FenwaStrengths strengths{c.beauty, 0.3f * c.beauty * c.beauty, c.white, c.ruddy};
    const std::vector<uint8_t> want = test::FenwaReference(in, strengths).ToBytes();
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(want, out, true, &where), 3) << "at byte " << where;
    // Guards against a pass that proves nothing, such as a draw that returns the frame unchanged.
    EXPECT_GT(test::MaxDifference(frame, out), 10) << "the levels changed nothing";
    // Where red is at most 0.2 the result is the one without smoothing.
    test::FenwaStrengths unsmoothed = strengths;
    // Only the blur is zeroed. Sharpening, whitening and ruddiness still apply to the dark third
    // and must match.
    unsmoothed.blur = 0;
    const std::vector<uint8_t> plain = test::FenwaReference(in, unsmoothed).ToBytes();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w / 3; ++x) {
        const size_t at = (static_cast<size_t>(y) * w + x) * 4;
        // ASSERT stops at the first wrong pixel, which avoids a message for each of the others.
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(plain[at + k], out[at + k], 3) << "pixel " << x << "," << y;
      }
    }
  }
  // Reduced to 432x360: the mean and variance are read through linear
  // filtering.
  const std::vector<uint8_t> big = test::PatternRgba(480, 400, 37);
  // The shorter side of 400 exceeds 360, so the scale is 0.9. The 48x32 frame above is never
  // reduced and cannot cover this path.
  std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(1, 0.5f, 0.5f);
  const std::vector<uint8_t> out = test::DrawFrame(fenwa, fenwa, 480, 400, big);
  size_t where = 0;
  // The second strength is 0.3 because the beauty level is 1.
  EXPECT_LE(test::MaxDifference(test::FenwaReference(CpuImage::FromBytes(480, 400, big), {1, 0.3f, 0.5f, 0.5f}).ToBytes(),
                                out, true, &where),
            3)
      << "at byte " << where;
}

}  // namespace zo_c_fenwa_filter_test
}  // namespace zomirel
