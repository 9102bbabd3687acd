/*
 * Checks the framebuffer cache and framebuffers against a real off-screen GL context, apart from
 * the key test, which needs no GL. The fixture starts GL and takes the shared cache; tests then
 * fetch framebuffers and look at the resulting GL state. Direct GL calls run in synchronous queue
 * blocks that first make the image-processing context current. Results leave those blocks through
 * variables captured by reference, which works because the caller waits for the block to end.
 */
#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_framebuffer_test {

TEST(ZoCFramebufferHashTest, HashNamesSizeAndOptions) {
  EXPECT_EQ("640.0x480.0-9729:9729:33071:33071:6408:32993:5121",
            ZoCFramebufferCache::hashForSize(ZoSize{640, 480}, ZoCDefaultTextureOptions(), false));
  EXPECT_EQ("640.0x480.0-9729:9729:33071:33071:6408:32993:5121-NOFB",
            ZoCFramebufferCache::hashForSize(ZoSize{640, 480}, ZoCDefaultTextureOptions(), true));
  // The key keeps the fraction of the requested size, although the texture made for it has whole
  // dimensions.
  EXPECT_EQ("1280.6x720.9-9729:9729:33071:33071:6408:32993:5121",
            ZoCFramebufferCache::hashForSize(ZoSize{1280.6, 720.9}, ZoCDefaultTextureOptions(), false));
}

class ZoCFramebufferTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp also keeps the test body from running, so machines without GL report a skip
    // and cache_ stays null unused.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    cache_ = ZoCContext::sharedFramebufferCache();
  }

  struct TextureState {
    // Starts at -1 because 0 is a real answer: GL reports width 0 for a level without storage.
    GLint width = -1;
    GLint height = -1;
    GLint min_filter = 0;
    GLint wrap_s = 0;
  };
  static TextureState Inspect(uint32_t texture) {
    TextureState state;
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      glBindTexture(GL_TEXTURE_2D, texture);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &state.width);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &state.height);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &state.min_filter);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &state.wrap_s);
      // Leaves no texture bound, so an inspection does not affect later GL calls on the shared
      // context.
      glBindTexture(GL_TEXTURE_2D, 0);
    });
    return state;
  }

  std::shared_ptr<ZoCFramebufferCache> cache_;
};

TEST_F(ZoCFramebufferTest, EachFetchMakesNewObjectsOfTheTruncatedSize) {
  std::shared_ptr<ZoCFramebuffer> first = cache_->fetchFramebufferForSize(ZoSize{1280.6, 720.9}, false);
  std::shared_ptr<ZoCFramebuffer> second = cache_->fetchFramebufferForSize(ZoSize{1280.6, 720.9}, false);
  ASSERT_TRUE(first && second);
  EXPECT_NE(0u, first->framebuffer());
  EXPECT_NE(first->framebuffer(), second->framebuffer());
  EXPECT_NE(first->texture(), second->texture());
  // 1280.6 x 720.9 becomes 1280 x 720: the fraction is cut off, where rounding would have given
  // 1281 x 721.
  const TextureState state = Inspect(first->texture());
  EXPECT_EQ(1280, state.width);
  EXPECT_EQ(720, state.height);
  GLint viewport[4] = {};
  GLenum status = 0;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    first->activateFramebuffer();
    glGetIntegerv(GL_VIEWPORT, viewport);
    status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  });
  EXPECT_EQ(GLenum{GL_FRAMEBUFFER_COMPLETE}, status);
  // GL_VIEWPORT returns x, y, width and height, so the size sits at indices 2 and 3.
  EXPECT_EQ(1280, viewport[2]);
  EXPECT_EQ(720, viewport[3]);
}

TEST_F(ZoCFramebufferTest, TextureOnlyHasOptionsButNoStorageOrFramebuffer) {
  GPUTextureOptions options = ZoCDefaultTextureOptions();
  // Both values differ from the defaults (linear, clamped to the edge), so the checks below can
  // tell passed options from default ones.
  options.minFilter = GL_NEAREST;
  options.wrapS = GL_REPEAT;
  std::shared_ptr<ZoCFramebuffer> only = cache_->fetchFramebufferForSize(ZoSize{64, 32}, options, true);
  EXPECT_EQ(0u, only->framebuffer());
  EXPECT_TRUE(only->missingFramebuffer());
  ASSERT_NE(0u, only->texture());
  const TextureState state = Inspect(only->texture());
  EXPECT_EQ(0, state.width);
  EXPECT_EQ(GL_NEAREST, state.min_filter);
  EXPECT_EQ(GL_REPEAT, state.wrap_s);
}

TEST_F(ZoCFramebufferTest, ByteBufferReadsBottomRowFirstAndAllocatesOncePerSize) {
  std::shared_ptr<ZoCFramebuffer> framebuffer = cache_->fetchFramebufferForSize(ZoSize{8, 4}, false);
  std::vector<uint8_t> first_read;
  std::vector<uint8_t> second_read;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    framebuffer->activateFramebuffer();
    // Fills everything with blue, then only the bottom row with red through the scissor box, so
    // that the row order shows in the bytes.
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // GL's row 0 is the bottom row.
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 8, 1);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    const uint8_t* bytes = framebuffer->byteBuffer();
    // 8 x 4 pixels of 4 bytes make 128. The bytes are copied because the next byteBuffer() call
    // may overwrite them.
    first_read.assign(bytes, bytes + 8 * 4 * 4);
    bytes = framebuffer->byteBuffer();
    second_read.assign(bytes, bytes + 8 * 4 * 4);
  });
  EXPECT_EQ(1, framebuffer->byteBufferAllocations());
  EXPECT_EQ(32u, framebuffer->bytesPerRow());
  // BGRA: red is the third byte.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), std::vector<uint8_t>(first_read.begin(), first_read.begin() + 4));
  // Byte 32 starts the second row, since a row is 8 x 4 bytes long; blue comes first in BGRA.
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255}),
            std::vector<uint8_t>(first_read.begin() + 32, first_read.begin() + 36));
  EXPECT_EQ(first_read, second_read);

  std::shared_ptr<ZoCRGBAImage> image = framebuffer->newCGImageFromFramebufferContents();
  ASSERT_TRUE(image);
  EXPECT_EQ(8, image->width);
  EXPECT_EQ(4, image->height);
  // The same red bottom-left pixel, now in RGBA order, so 255 has moved from the third byte to the
  // first.
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255}), std::vector<uint8_t>(image->bytes.begin(), image->bytes.begin() + 4));
}

TEST_F(ZoCFramebufferTest, OverriddenTextureOutlivesItsWrapperAndOwnTexturesDoNot) {
  GLuint foreign = 0;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glGenTextures(1, &foreign);
    // A name from glGenTextures becomes a texture only once bound; without this glIsTexture would
    // return false later even if nothing had deleted it.
    glBindTexture(GL_TEXTURE_2D, foreign);
  });
  uint32_t own = 0;
  {
    auto wrapper = std::make_shared<ZoCFramebuffer>(ZoSize{16, 16}, foreign);
    EXPECT_TRUE(wrapper->isOverrideTexture());
    EXPECT_EQ(0u, wrapper->framebuffer());
    auto made = cache_->fetchFramebufferForSize(ZoSize{16, 16}, false);
    own = made->texture();
  }
  // Each flag starts at the opposite of the expected result, so the test cannot pass without the
  // queries.
  GLboolean foreign_alive = GL_FALSE;
  GLboolean own_alive = GL_TRUE;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    foreign_alive = glIsTexture(foreign);
    own_alive = glIsTexture(own);
    // The wrapper does not own this texture, so the test deletes it.
    glDeleteTextures(1, &foreign);
  });
  EXPECT_TRUE(foreign_alive);
  EXPECT_FALSE(own_alive);
}

TEST_F(ZoCFramebufferTest, LocksCountUnlessDisabledAndReturnResetsThem) {
  std::shared_ptr<ZoCFramebuffer> framebuffer = cache_->fetchFramebufferForSize(ZoSize{4, 4}, false);
  framebuffer->lock();
  framebuffer->lock();
  EXPECT_EQ(2u, framebuffer->framebufferReferenceCount());
  framebuffer->unlock();
  framebuffer->unlock();
  EXPECT_EQ(0u, framebuffer->framebufferReferenceCount());
  // With counting disabled, lock() must leave the count at 0.
  framebuffer->disableReferenceCounting();
  framebuffer->lock();
  EXPECT_EQ(0u, framebuffer->framebufferReferenceCount());
}

}  // namespace zo_c_framebuffer_test
}  // namespace zomirel
