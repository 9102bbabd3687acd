/*
 * Checks a two-stage Gaussian blur from its numbers up to its pixels: the weights and shader text
 * it generates, the rules by which a radius is rounded, taken or refused, and finally whole
 * frames. The text checks pin how neighbouring taps are merged, so that one texture read placed
 * between two texels stands for both. The frame check then compares the merged reads with a CPU
 * reference built from the unmerged weights. Tests are skipped when off-screen OpenGL cannot be
 * started.
 */
#include "beauty/beauty/ZoCImage/ZoCGaussianBlurFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_c_gaussian_blur_filter_test {

using test::CpuImage;

// The search resumes one character after each match, so overlapping occurrences are counted too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ZoCGaussianBlurFilterTest : public testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so the bodies can rely on a
  // working context.
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCGaussianBlurFilterTest, WeightsAndPairsOfTheShadersMadeAtCreation) {
  // The weights are normalised over both sides of the centre: 0.204164 + 2 * (0.180174 + 0.123832
  // + 0.066282 + 0.027631) is 1 to within rounding.
  const std::vector<float> w = ZoCGaussianBlurFilter::weightsForRadius(4, 2.0);
  const double want[5] = {0.204164, 0.180174, 0.123832, 0.066282, 0.027631};
  ASSERT_EQ(5u, w.size());
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(want[k], w[k], 1e-6) << "w(" << k << ")";
  std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
  EXPECT_EQ(2.0, blur->blurRadiusInPixels());
  EXPECT_EQ(1.0, blur->texelSpacingMultiplier());
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
  const std::string& vertex = blur->vertexShader();
  const std::string& fragment = blur->fragmentShader();
  // Radius 4 makes two pairs on each side, so the array holds 1 + 2 * 2 = 5 places with the
  // centre.
  EXPECT_NE(std::string::npos, vertex.find("blurCoordinates[5]"));
  // A pair is read at the weighted mean of its two distances. Taps 1 and 2 give (1 * 0.180174 + 2
  // * 0.123832) / 0.304005 = 1.4073, and taps 3 and 4 give 3.2942 in the same way. Each offset
  // appears twice, once for each side of the centre.
  for (const char* offset : {"1.407333", "3.294215"}) EXPECT_EQ(2u, Count(vertex, offset)) << offset;
  EXPECT_EQ(1u, Count(fragment, "0.204164"));
  // A pair's weight is the sum of its taps' weights, such as 0.066282 + 0.027631 = 0.093913, and
  // is used once on each side.
  for (const char* weight : {"0.304005", "0.093913"}) EXPECT_EQ(2u, Count(fragment, weight)) << weight;
  // Both stages share one program; 2.0 again is no change.
  EXPECT_EQ(blur->filterProgram(), blur->secondFilterProgram());
  const std::shared_ptr<ZoCProgram> program = blur->filterProgram();
  // Equal program pointers before and after show that setting the current radius again does not
  // rebuild the shaders.
  blur->setBlurRadiusInPixels(2.0);
  EXPECT_EQ(program, blur->filterProgram());
  EXPECT_EQ(vertex, ZoCGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(4, 2.0));
}

TEST_F(ZoCGaussianBlurFilterTest, PixelRadiusChoosesTheSampleRadiusAndWherePairsAreRead) {
  struct Case {
    double pixels;
    int samples;
  };
  std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
  // Halves round away from zero, so 2.5 behaves as 3 and 7.5 as 8, while 0.4 becomes 0 and needs
  // no samples at all.
  for (const Case& c : {Case{0.4, 0}, Case{1, 4}, Case{2, 6}, Case{2.5, 8}, Case{3, 8}, Case{5, 12}, Case{7.5, 18},
                        Case{25, 42}}) {
    SCOPED_TRACE(testing::Message() << "pixel radius " << c.pixels);
    EXPECT_EQ(c.samples, ZoCGaussianBlurFilter::sampleRadiusForPixelRadius(std::round(c.pixels)));
    blur->setBlurRadiusInPixels(c.pixels);
    EXPECT_EQ(std::round(c.pixels), blur->blurRadiusInPixels());
    ASSERT_NE(nullptr, blur->filterProgram()) << "does not link";
    // Without samples there are no pairs to look for, and the filter uses the default vertex
    // shader instead of a generated one.
    if (c.samples == 0) {
      EXPECT_EQ(ZoCDefaultVertexShader(), blur->vertexShader());
      continue;
    }
    const int pairs = c.samples / 2;
    // At most seven pairs are passed as varyings; the fragment shader computes the places of the
    // rest from the centre. Pixel radius 25 has sample radius 42, hence 21 pairs: 7 fill
    // blurCoordinates[15], and the other 14 need 28 computed reads, one on each side.
    const int inVaryings = std::min(pairs, 7);
    EXPECT_NE(std::string::npos,
              blur->vertexShader().find("blurCoordinates[" + std::to_string(1 + 2 * inVaryings) + "]"));
    EXPECT_EQ(static_cast<size_t>(2 * (pairs - inVaryings)),
              Count(blur->fragmentShader(), "texture2D(inputImageTexture, blurCoordinates[0] "));
  }
}

TEST_F(ZoCGaussianBlurFilterTest, EveryRadiusTheChainUsesCompiles) {
  std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
  // The range starts at 0 so that the unblurred case is linked as well as the generated shaders.
  for (int radius = 0; radius <= 25; ++radius) {
    blur->setBlurRadiusInPixels(radius);
    ASSERT_NE(nullptr, blur->filterProgram()) << "radius " << radius;
    ASSERT_EQ(blur->filterProgram(), blur->secondFilterProgram()) << "radius " << radius;
  }
}

TEST_F(ZoCGaussianBlurFilterTest, RadiiWithoutASampleRadiusAreRefused) {
  std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
  blur->setBlurRadiusInPixels(6);
  // Copied by value, so the comparison below is with the text from before the refused calls even
  // if the accessor returns a reference.
  const std::string vertex = blur->vertexShader();
  // 102.5 belongs here because it rounds to 103, the smallest whole radius refused below.
  for (double bad : {103.0, 102.5, 1e9, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // Made anew for each value, so that each refusal has to log its own message.
    test::LogCapture log;
    blur->setBlurRadiusInPixels(bad);
    EXPECT_TRUE(log.Contains("refused")) << bad;
    EXPECT_EQ(6, blur->blurRadiusInPixels()) << bad;
    EXPECT_EQ(vertex, blur->vertexShader()) << bad;
  }
  EXPECT_EQ(-1, ZoCGaussianBlurFilter::sampleRadiusForPixelRadius(103));
  // The sample radius does not keep growing with the pixel radius: 25 gives 42, 102 only 6, and
  // 103 has none, which is reported as -1.
  EXPECT_EQ(6, ZoCGaussianBlurFilter::sampleRadiusForPixelRadius(102));
  // Fractions: negative ones are ignored, others follow the image size.
  blur->setBlurRadiusAsFractionOfImageWidth(-0.5);
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
  blur->setBlurRadiusAsFractionOfImageWidth(0.05);
  EXPECT_TRUE(blur->shouldResizeBlurRadiusWithImageSize());
  // The fraction becomes pixels once a size arrives: 0.05 of the width 200 is 10, where the height
  // would have given 5. Applying it also clears the resize flag.
  run_sync_on_video_processing_queue([&] { blur->setInputSize(ZoSize{200, 100}, 0); });
  EXPECT_EQ(10, blur->blurRadiusInPixels());
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
}

TEST_F(ZoCGaussianBlurFilterTest, BlurAgainstEveryTapOnTheCpu) {
  // `radius` and `sigma` feed only the CPU reference, so they must describe the same blur that
  // `make` builds. Pixel radius 8, for example, must be paired with sample radius 18.
  struct Case {
    const char* name;
    int w, h;
    uint32_t radius;
    double sigma;
    std::shared_ptr<ZoCGaussianBlurFilter> (*make)();
  };
  const std::vector<Case> cases = {
      {"as created: radius 4, sigma 2", 24, 16, 4, 2.0, [] { return ZoCGaussianBlurFilter::init(); }},
      {"pixel radius 8: pairs read at computed places", 40, 40, 18, 8.0,
       [] {
         std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
         blur->setBlurRadiusInPixels(8);
         return blur;
       }},
      {"odd reduced-tap radius ends in a single tap", 20, 12, 3, 1.5,
       [] {
         const std::string v = ZoCGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(3, 1.5);
         const std::string f = ZoCGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(3, 1.5);
         return ZoCGaussianBlurFilter::initWithFirstStageVertexShaderFromString(v, f, v, f);
       }},
      {"full-tap texts", 20, 12, 3, 1.5,
       [] {
         const std::string v = ZoCGaussianBlurFilter::vertexShaderForStandardBlurOfRadius(3, 1.5);
         const std::string f = ZoCGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius(3, 1.5);
         return ZoCGaussianBlurFilter::initWithFirstStageVertexShaderFromString(v, f, v, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> frame = test::PatternRgba(c.w, c.h, 19);
    std::shared_ptr<ZoCGaussianBlurFilter> blur = c.make();
    ASSERT_NE(nullptr, blur->filterProgram());
    const std::vector<uint8_t> out = test::DrawFrame(blur, blur, c.w, c.h, frame);
    // The reference takes one weight per tap and knows nothing of pairs, so a wrong pair offset or
    // weight shows up as a difference in the pixels.
    const std::vector<uint8_t> want = test::GaussianReference(CpuImage::FromBytes(c.w, c.h, frame), ZoCGaussianBlurFilter::weightsForRadius(c.radius, c.sigma)).ToBytes();
    size_t where = 0;
    EXPECT_LE(test::MaxDifference(want, out, true, &where), 2) << "at byte " << where;
  }
}

}  // namespace zo_c_gaussian_blur_filter_test
}  // namespace zomirel
