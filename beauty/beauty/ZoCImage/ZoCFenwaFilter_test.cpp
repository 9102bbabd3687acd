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
using test::Rgba;

// Nine reads 1.5 texels apart along one axis, then the other; the frame is
// small enough to keep its size.
CpuImage BoxBlur(const CpuImage& in) {
  return test::TwoPasses(in, [](const CpuImage& from, int x, int y, bool horizontal) {
    Rgba sum{0, 0, 0, 1};
    for (int i = -4; i <= 4; ++i) {
      const Rgba tap = from.Sample(from.U(x) + (horizontal ? 1.5 * i / from.width : 0),
                                   from.V(y) + (horizontal ? 0 : 1.5 * i / from.height));
      for (int k = 0; k < 3; ++k) sum[k] += tap[k] * 0.1111f;
    }
    return sum;
  });
}

struct Strengths {
  float blur, sharpen, whiten, red;
};

CpuImage FenwaReference(const CpuImage& in, const Strengths& s) {
  const CpuImage mean = BoxBlur(in);
  CpuImage border(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      Rgba d{0, 0, 0, 1};
      for (int k = 0; k < 3; ++k) {
        const float diff = (in.Texel(x, y)[k] - mean.Texel(x, y)[k]) * 7.07f;
        d[k] = std::min(diff * diff, 1.0f);
      }
      border.Set(x, y, d);
    }
  }
  const CpuImage variance = BoxBlur(border.Stored());
  CpuImage out(in.width, in.height);
  const double dx = 1.0 / 360;
  const double dy = 1.0 / 640;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const double u = in.U(x);
      const double v = in.V(y);
      const Rgba i = in.Texel(x, y);
      const Rgba m = mean.Texel(x, y);
      const Rgba vv = variance.Texel(x, y);
      const float p = std::clamp((std::min(i[0], m[0] - 0.1f) - 0.2f) * 4, 0.0f, 1.0f);
      const float var = (vv[0] + vv[1] + vv[2]) / 3;
      const float flatness = 1 - var / (var + 0.1f);
      Rgba edges{}, diagonals{};
      const double e[4][2] = {{dx, 0}, {-dx, 0}, {0, dy}, {0, -dy}};
      const double g[4][2] = {{dx, dy}, {-dx, -dy}, {-dx, dy}, {dx, -dy}};
      for (int n = 0; n < 4; ++n) {
        const Rgba a = in.Sample(u + e[n][0], v + e[n][1]);
        const Rgba b = in.Sample(u + g[n][0], v + g[n][1]);
        for (int k = 0; k < 3; ++k) {
          edges[k] += a[k];
          diagonals[k] += b[k];
        }
      }
      float sc[3], hp[3], sh[3], w[3];
      for (int k = 0; k < 3; ++k) {
        sc[k] = i[k] + (m[k] - i[k]) * flatness * p * s.blur;
        hp[k] = i[k] - (0.25f * i[k] + 0.125f * edges[k] + 0.0625f * diagonals[k]);
      }
      for (int k = 0; k < 3; ++k) {
        const float sr = std::clamp(sc[k] + hp[1] + hp[k] * std::max(0.0f, var - 0.05f) / (var + 0.1f), 0.0f, 1.0f);
        sh[k] = std::clamp(sc[k] + (sr - sc[k]) * s.sharpen, 0.0f, 1.0f);
        w[k] = (sh[k] - 0.5f) * (1 + s.whiten * 0.125f) + 0.5f;
      }
      const float d = std::max(4 * std::max({w[0], w[1], w[2]}) * s.whiten + 0.00001f, 0.00001f);
      for (int k = 0; k < 3; ++k) {
        w[k] = std::log(std::max(1 + d * w[k], 0.0001f)) / std::log(1 + d);
        w[k] = sh[k] + (w[k] - sh[k]) * std::min(d, 0.8f);
      }
      Rgba result = test::Ruddy(Rgba{w[0], w[1], w[2], i[3]}, s.red);
      out.Set(x, y, result);
    }
  }
  return out;
}

std::shared_ptr<ZoCFenwaFilter> Fenwa(float beauty, float white, float ruddy) {
  std::shared_ptr<ZoCFenwaFilter> fenwa = ZoCFenwaFilter::initWithSharpnessEnhancement(true);
  fenwa->setBeautyLevel(beauty);
  fenwa->setWhitenessLevel(white);
  fenwa->setRuddinessLevel(ruddy);
  return fenwa;
}

class ZoCFenwaFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCFenwaFilterTest, MeanAndVarianceWorkWithTheShorterSideAt360) {
  struct Case {
    ZoSize in, reduced;
  };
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
  EXPECT_DOUBLE_EQ(0.5, fenwa->smoothFilter()->blurStrength());
  EXPECT_NEAR(0.3, fenwa->smoothFilter()->whitenStrength(), 1e-6);
  EXPECT_NEAR(0.2, fenwa->smoothFilter()->redStrength(), 1e-6);
  test::DrawFrame(fenwa, fenwa, 32, 24, test::PatternRgba(32, 24));
  EXPECT_FLOAT_EQ(0.075f, fenwa->smoothFilter()->sentSharpenStrength());
  // The sharpening's neighbours are a fixed fraction of the frame.
  EXPECT_DOUBLE_EQ(1.0 / 360, fenwa->smoothFilter()->sentTexelOffsets().width);
  EXPECT_DOUBLE_EQ(1.0 / 640, fenwa->smoothFilter()->sentTexelOffsets().height);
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
    for (int x = 0; x < w / 3; ++x) frame[(static_cast<size_t>(y) * w + x) * 4] = static_cast<uint8_t>(20 + x);
  }
  for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 200;
  const CpuImage in = CpuImage::FromBytes(w, h, frame);

  {
    SCOPED_TRACE("all levels 0: the input");
    std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(0, 0, 0);
    EXPECT_LE(test::MaxDifference(frame, test::DrawFrame(fenwa, fenwa, w, h, frame), true), 1);
  }
  struct Case {
    float beauty, white, ruddy;
  };
  for (const Case& c : {Case{0.5f, 0.2f, 0.3f}, Case{1, 0.6f, 1}}) {
    SCOPED_TRACE(testing::Message() << "beauty " << c.beauty);
    std::shared_ptr<ZoCFenwaFilter> fenwa = Fenwa(c.beauty, c.white, c.ruddy);
    const std::vector<uint8_t> out = test::DrawFrame(fenwa, fenwa, w, h, frame);
    const Strengths strengths{c.beauty, 0.3f * c.beauty * c.beauty, c.white, c.ruddy};
    const std::vector<uint8_t> want = FenwaReference(in, strengths).ToBytes();
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(want, out, true, &where), 3) << "at byte " << where;
    EXPECT_GT(test::MaxDifference(frame, out), 10) << "the levels changed nothing";
    // Where red is at most 0.2 the result is the one without smoothing.
    Strengths unsmoothed = strengths;
    unsmoothed.blur = 0;
    const std::vector<uint8_t> plain = FenwaReference(in, unsmoothed).ToBytes();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w / 3; ++x) {
        const size_t at = (static_cast<size_t>(y) * w + x) * 4;
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(plain[at + k], out[at + k], 3) << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace zo_c_fenwa_filter_test
}  // namespace zomirel
