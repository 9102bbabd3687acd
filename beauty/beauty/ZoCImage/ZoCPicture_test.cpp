/*
 * Checks picture creation, texture sizing and hand-over against a real off-screen OpenGL context,
 * and skips the tests where none can be started. Most tests attach a RecordingTarget, which notes
 * the frames, sizes, time and framebuffer it is given, and then compare those notes with the
 * picture's own state. Hand-overs are queued, so a test calls Settle between processImage and its
 * checks.
 */
#include "beauty/beauty/ZoCImage/ZoCPicture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_picture_test {

using test::RecordingTarget;

// A single-colour opaque image. The colour arguments come in blue, green, red order, matching the
// bytes in memory.
std::shared_ptr<platform::Image> Flat(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> bgra;
  for (int i = 0; i < w * h; ++i) bgra.insert(bgra.end(), {b, g, r, 255});
  return platform::Image::FromBgra(w, h, bgra);
}

// Every hand-over has run once the queue has run a later block.
void Settle() { run_sync_on_video_processing_queue([] {}); }

class ZoCPictureTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    std::string why;
    // The skip leaves SetUp at once and keeps the test body from running, so no test touches
    // OpenGL without a context.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCPictureTest, SmoothScalingRoundsTheTextureUpAndMipmapsIt) {
  // Neither side is a power of two: 100 rounds up to 128 and 60 to 64.
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithImage(Flat(100, 60, 10, 20, 30), true);
  ASSERT_NE(nullptr, picture);
  auto target = std::make_shared<RecordingTarget>();
  picture->addTarget(target);
  ASSERT_TRUE(picture->processImage());
  Settle();
  ASSERT_EQ(1, target->frames);
  EXPECT_TRUE(target->last_time.IsIndefinite());
  ASSERT_FALSE(target->sizes.empty());
  // The target hears the picture's size, not the larger size of the texture checked below.
  EXPECT_EQ(100, target->sizes.back().width);
  EXPECT_EQ(60, target->sizes.back().height);
  std::shared_ptr<ZoCFramebuffer> texture = picture->framebufferForOutput();
  EXPECT_EQ(texture, target->framebuffer);
  EXPECT_EQ(128, texture->size().width);
  EXPECT_EQ(64, texture->size().height);
  GLint minFilter = 0;
  GLint levelOneWidth = 0;
  // The texture can only be queried with its context current, so the reads run on the queue; being
  // synchronous, they have filled both locals before the checks.
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, texture->texture());
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &levelOneWidth);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  EXPECT_EQ(GL_LINEAR_MIPMAP_LINEAR, minFilter);
  // Level one is half of the 128-pixel base. A width of 64 shows that the smaller levels were
  // really generated, not just that the filter was set.
  EXPECT_EQ(64, levelOneWidth);
}

TEST_F(ZoCPictureTest, PicturesBeyondTheTextureLimitAreRedrawnAtTheFittedSize) {
  // The longer side is brought down to the limit and the shape is kept: 8192x4096 is halved to
  // 4096x2048.
  const ZoSize fitted = ZoCContext::sizeThatFitsWithinATextureForSize(ZoSize{8192, 4096}, 4096);
  EXPECT_EQ(4096, fitted.width);
  EXPECT_EQ(2048, fitted.height);
  // The same rule with a small limit, so the redraw stays cheap.
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithImage(Flat(128, 64, 200, 100, 50), false, 64);
  ASSERT_NE(nullptr, picture);
  EXPECT_EQ(64, picture->outputImageSize().width);
  EXPECT_EQ(32, picture->outputImageSize().height);
  // Without smooth scaling the texture has exactly the fitted size, with no rounding to powers of
  // two beyond it.
  EXPECT_EQ(64, picture->framebufferForOutput()->size().width);
  EXPECT_EQ(32, picture->framebufferForOutput()->size().height);
  // Read through a plain filter: the redrawn pixels are the picture's.
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::init();
  picture->addTarget(filter);
  picture->processImage();
  Settle();
  const std::vector<uint8_t> rgba = test::ReadOutputRgba(filter);
  ASSERT_FALSE(rgba.empty());
  // Flat was given blue 200, green 100, red 50, and the read-back is RGBA, so red comes first. The
  // tolerance of 1 allows for rounding while scaling and drawing.
  EXPECT_NEAR(50, rgba[0], 1);
  EXPECT_NEAR(100, rgba[1], 1);
  EXPECT_NEAR(200, rgba[2], 1);
}

TEST_F(ZoCPictureTest, OneHandOverInFlightAtATime) {
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithImage(Flat(8, 8, 1, 2, 3));
  auto target = std::make_shared<RecordingTarget>();
  picture->addTarget(target);
  // Hold the queue so the first hand-over cannot run yet.
  platform::DispatchSemaphore release(0);
  // Has to be queued before the hand-over it holds back. It refers to a local semaphore, so the
  // test must signal and settle before that local goes out of scope.
  run_async_on_video_processing_queue([&] { release.Wait(); });
  int completions = 0;
  EXPECT_TRUE(picture->processImageWithCompletionHandler([&] { ++completions; }));
  // The first call still holds the only slot. This one is refused at once and its completion never
  // runs, which is why one completion is expected below.
  EXPECT_FALSE(picture->processImageWithCompletionHandler([&] { ++completions; }));
  release.Signal();
  Settle();
  EXPECT_EQ(1, target->frames);
  EXPECT_EQ(1, completions);
  // Accepted again, because the finished hand-over gave its slot back.
  EXPECT_TRUE(picture->processImage());
  Settle();
  EXPECT_EQ(2, target->frames);
}

TEST_F(ZoCPictureTest, LateTargetsGetThePictureAtOnceUntilTargetsAreRemoved) {
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithImage(Flat(8, 4, 1, 2, 3));
  auto early = std::make_shared<RecordingTarget>();
  picture->addTarget(early);
  picture->processImage();
  Settle();
  auto late = std::make_shared<RecordingTarget>();
  picture->addTarget(late);
  // No Settle is needed here: for a picture that has been handed over, addTarget delivers the
  // frame before it returns.
  ASSERT_EQ(1, late->frames);
  EXPECT_TRUE(late->last_time.IsIndefinite());
  EXPECT_EQ(picture->framebufferForOutput(), late->framebuffer);
  EXPECT_EQ(8, late->sizes.back().width);
  picture->removeAllTargets();
  EXPECT_FALSE(picture->hasProcessedImage());
  auto after = std::make_shared<RecordingTarget>();
  picture->addTarget(after);
  // Removing all targets cleared the processed flag, so this target gets no frame until the next
  // processImage.
  EXPECT_EQ(0, after->frames);
}

TEST_F(ZoCPictureTest, OnlyFileUrlsOfDecodableImagesMakeAPicture) {
  // A 1x1 24-bit BMP.
  const std::vector<uint8_t> bmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0,
                                    0,   0,   1,  0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0,
                                    0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 0};
  // The space in the name lets the URL below exercise percent decoding.
  const std::string path = home_.root() + "/one pixel.bmp";
  {
    // The inner scope closes the stream, so the bytes are on disk before the picture is loaded.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  }
  const std::string text = home_.root() + "/text.png";
  // The temporary stream is closed at the end of this statement. The .png name with plain text
  // inside shows that the content decides, not the extension.
  std::ofstream(text) << "not a picture";
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithURL("file://" + home_.root() + "/one%20pixel.bmp");
  ASSERT_NE(nullptr, picture);
  EXPECT_EQ(1, picture->outputImageSize().width);
  // Turned away by its scheme, so nothing has to listen at that address.
  EXPECT_EQ(nullptr, ZoCPicture::initWithURL("http://127.0.0.1:9/lut.png"));
  // The same file that loaded above, but given as a bare path without the file scheme.
  EXPECT_EQ(nullptr, ZoCPicture::initWithURL(path));
  EXPECT_EQ(nullptr, ZoCPicture::initWithURL("file://" + text));
  EXPECT_EQ(nullptr, ZoCPicture::initWithData({1, 2, 3}));
  // The bytes that worked through the file also decode straight from memory.
  EXPECT_NE(nullptr, ZoCPicture::initWithData(bmp));
}

}  // namespace zo_c_picture_test
}  // namespace zomirel
