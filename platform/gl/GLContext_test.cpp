/*
 * Checks GL contexts against a headless display: which thread sees a context as current, how an
 * off-screen surface follows its view's size, and which contexts share textures. Each test needs
 * the fixture to have started off-screen GL and is skipped with the reason where that is
 * impossible. Contexts are made from a pixel format of a given view kind and made current before
 * GL calls. Teardown clears the current context, because that state belongs to the thread and
 * would leak into the next test.
 */
#include "platform/gl/GLContext.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/gl/GL.h"
#include "platform/gl/GLPixelFormat.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::platform::gl {
namespace gl_context_test {

class GLContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
  void TearDown() override { GLContext::ClearCurrent(); }

  static std::shared_ptr<GLContext> Make(View::Kind kind, const std::shared_ptr<GLContext>& share = nullptr) {
    return GLContext::Create(GLPixelFormat::Create({kGLPixelFormatDoubleBuffer}, kind), share);
  }
};

TEST_F(GLContextTest, CurrentIsPerThread) {
  auto context = Make(View::Kind::kPbuffer);
  ASSERT_TRUE(context);
  EXPECT_EQ(nullptr, GLContext::Current());
  ASSERT_TRUE(context->MakeCurrent());
  EXPECT_EQ(context, GLContext::Current());
  // Starts out non-null, so a null afterwards can only come from the other thread's own answer.
  std::shared_ptr<GLContext> seen_elsewhere = context;
  std::thread([&] { seen_elsewhere = GLContext::Current(); }).join();
  EXPECT_EQ(nullptr, seen_elsewhere);
  GLContext::ClearCurrent();
  EXPECT_EQ(nullptr, GLContext::Current());
}

TEST_F(GLContextTest, OffscreenViewsDrawAtTheirSizeAndFollowResizes) {
  for (View::Kind kind : {View::Kind::kPbuffer, View::Kind::kFramebuffer}) {
    // Names the view kind in failure messages, since both kinds run through the same expectations.
    SCOPED_TRACE(static_cast<int>(kind));
    auto view = View::CreateOffscreen(kind, 8, 4);
    auto context = Make(kind);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->SetView(view));
    ASSERT_TRUE(context->MakeCurrent());
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER));
    // The view starts at 8x4 and grows in both directions; Update comes before the drawing so that
    // the clear reaches the larger surface.
    view->SetSize(16, 12);
    context->Update();
    glViewport(0, 0, 16, 12);
    glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    context->FlushBuffer();
    const std::vector<uint8_t> rgba = test::ReadRgbaTopDown(16, 12);
    // The far corner exists only in the resized surface.
    const size_t corner = (11 * 16 + 15) * 4;
    EXPECT_EQ(255, rgba[corner]);
    // Half intensity is 127.5 in eight bits, so a driver may store 127 or 128.
    EXPECT_NEAR(128, rgba[corner + 1], 1);
    EXPECT_EQ(0, rgba[corner + 2]);
    GLContext::ClearCurrent();
  }
}

TEST_F(GLContextTest, SharingContextsSeeEachOthersTextures) {
  auto producer = Make(View::Kind::kFramebuffer);
  ASSERT_TRUE(producer);
  ASSERT_TRUE(producer->MakeCurrent());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  const uint8_t pixel[4] = {10, 200, 30, 255};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  // Completes the upload before another context looks at the texture.
  glFinish();

  auto consumer = Make(View::Kind::kFramebuffer, producer);
  auto alone = Make(View::Kind::kFramebuffer);
  ASSERT_TRUE(consumer && alone);
  ASSERT_TRUE(consumer->MakeCurrent());
  EXPECT_TRUE(glIsTexture(texture));
  // The same texture name means nothing in a context made without the producer as its share.
  ASSERT_TRUE(alone->MakeCurrent());
  EXPECT_FALSE(glIsTexture(texture));
}

TEST_F(GLContextTest, NoWindowSurfacesOnTheSurfacelessDisplay) {
  EXPECT_EQ(nullptr, GLPixelFormat::Create({}, View::Kind::kWindow));
}

}  // namespace gl_context_test
}  // namespace zomirel::platform::gl
