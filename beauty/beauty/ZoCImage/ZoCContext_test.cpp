/*
 * Checks the shared GL context, its queue and its program cache against a real off-screen GL, and
 * the texture fitting rule without one. Tests built on the fixture are skipped when no headless GL
 * can be started. GL work is put in blocks run synchronously on the video-processing queue, each
 * making the shared context current first, and results come back through captured locals that the
 * test thread then checks. The context outlives a single test, so a program cached by one test may
 * be met again by another that asks for the same two strings.
 */
#include "beauty/beauty/ZoCImage/ZoCContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCFilter.h"
#include "beauty/beauty/ZoCImage/ZoCProgram.h"
#include "beauty/beauty/ZoCImage/ZoCShaderManager.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/gl/GL.h"
#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_context_test {

// Filled during static initialisation, before a test body runs. It serves both as a cache key part
// and as shader text written to a resource file further down.
const std::string kVertex = ZoCDefaultVertexShader();

TEST(ZoCContextFitTest, SizesFitWithinTheMaximumTexture) {
  struct Case {
    ZoSize in;
    ZoSize out;
  };
  const Case cases[] = {
      {{1000, 800}, {1000, 800}},
      {{8192, 4096}, {4096, 2048}},
      // The maximum must be larger than both sides to keep a size whole.
      {{4096, 100}, {4096, 100}},
      {{2000, 8192}, {1000, 4096}},
  };
  // The longer side is brought to 4096 and the other keeps the ratio: 8192x4096 halves to
  // 4096x2048, and 2000x8192 halves to 1000x4096. The input size is printed on failure because the
  // cases have no names.
  for (const Case& c : cases) {
    const ZoSize fitted = ZoCContext::sizeThatFitsWithinATextureForSize(c.in, 4096);
    EXPECT_DOUBLE_EQ(c.out.width, fitted.width) << c.in.width << "x" << c.in.height;
    EXPECT_DOUBLE_EQ(c.out.height, fitted.height) << c.in.width << "x" << c.in.height;
  }
}

class ZoCContextTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so the bodies may rely on a working GL.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  static std::shared_ptr<ZoCProgram> Program(const std::string& vertex, const std::string& fragment) {
    std::shared_ptr<ZoCProgram> program;
    // Capturing the arguments and the result by reference is sound because the call waits for the
    // block. The context is made current first because building a program needs GL, and the cache
    // may be used on this queue alone.
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      program = ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(vertex, fragment);
    });
    return program;
  }
};

TEST_F(ZoCContextTest, QueueIsNamedAndRunsItsOwnBlocksInline) {
  std::shared_ptr<platform::DispatchQueue> queue = ZoCContext::sharedContextQueue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(kZoCContextQueueLabel, queue->label());
  // Asked on the test's own thread, which is not the queue, so that the true answer inside the
  // block below means something.
  EXPECT_FALSE(is_on_video_processing_queue());
  bool ran_inline = false;
  bool on_queue = false;
  run_sync_on_video_processing_queue([&] {
    on_queue = is_on_video_processing_queue();
    bool ran = false;
    // From the queue itself even the async form runs its block at once. The flag is copied right
    // after the call, so it is true only if the block finished before the call returned.
    run_async_on_video_processing_queue([&] { ran = true; });
    ran_inline = ran;
    // A nested sync call must not wait for itself.
    run_sync_on_video_processing_queue([] {});
  });
  EXPECT_TRUE(on_queue);
  EXPECT_TRUE(ran_inline);
}

TEST_F(ZoCContextTest, ContextIsTheViewsShareContextAndAnswersLimits) {
  std::shared_ptr<platform::gl::GLContext> context = ZoCContext::sharedImageProcessingContext()->context();
  ASSERT_TRUE(context);
  // It must be the very same context object, not an equal one: objects are shared between contexts
  // only within one share group, and the views join the group of this one.
  EXPECT_EQ(context, platform::gl::GLContext::ProcessShareContext());
  // Lower bounds rather than exact values, since the real limits depend on the driver.
  EXPECT_GE(ZoCContext::maximumTextureSizeForThisDevice(), 2048);
  EXPECT_GE(ZoCContext::maximumTextureUnitsForThisDevice(), 8);
  // Mesa's compatibility profile lists framebuffer objects; nothing lists
  // an empty name.
  EXPECT_TRUE(ZoCContext::deviceSupportsOpenGLESExtension("GL_ARB_framebuffer_object"));
  EXPECT_FALSE(ZoCContext::deviceSupportsOpenGLESExtension(""));
  EXPECT_FALSE(ZoCContext::deviceSupportsFramebufferReads());
  EXPECT_FALSE(ZoCContext::supportsFastTextureUpload());
}

TEST_F(ZoCContextTest, ViewsShareTheFilterGraphsTextures) {
  ASSERT_TRUE(ZoCContext::sharedImageProcessingContext()->context());
  std::shared_ptr<ZoCFramebuffer> frame =
      ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(ZoSize{16, 16}, false);
  // A view made with its context at once, before any texture arrives.
  std::shared_ptr<ZoCRenderView> view =
      ZoCRenderView::initRemoteViewWithFrame(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 32, 32));
  ASSERT_TRUE(view);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    // Binds the frame's framebuffer, so the clear fills its texture and not whatever was bound
    // before.
    frame->activateFramebuffer();
    glClearColor(0.2f, 0.8f, 0.4f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Draws the 16x16 texture into the 32x32 view. This works only if the view's context sees
    // texture names made in the filter graph's context.
    view->renderTexture(frame->texture(), 16, 16);
  });
  std::vector<uint8_t> rgba;
  // The view's pixels are read with the view's own context current, on the views' queue rather
  // than the filter queue. If that context is missing or cannot be made current, the vector stays
  // empty and the size check below stops the test before it is indexed.
  run_sync_on_opengl_queue([&] {
    std::shared_ptr<platform::gl::GLContext> context = view->openGLContext();
    if (context && context->MakeCurrent()) rgba = test::ReadRgbaTopDown(32, 32);
  });
  ASSERT_EQ(32u * 32 * 4, rgba.size());
  // Row 16, column 16, four bytes a pixel: byte 2112. The clear colour of 0.2, 0.8, 0.4 becomes
  // 51, 204, 102 out of 255, with 2 allowed for rounding.
  const size_t centre = (16 * 32 + 16) * 4;
  EXPECT_NEAR(51, rgba[centre], 2);
  EXPECT_NEAR(204, rgba[centre + 1], 2);
  EXPECT_NEAR(102, rgba[centre + 2], 2);
}

TEST_F(ZoCContextTest, ProgramCacheKeysByBothStringsAsGiven) {
  const std::string fragment_text = ZoCShaderManager::getStringByKey("zoc_green_f");
  std::shared_ptr<ZoCProgram> by_key = Program(kVertex, "zoc_green_f");
  std::shared_ptr<ZoCProgram> again = Program(kVertex, "zoc_green_f");
  // The same shader spelled out as text instead of by its key. The cache compares the strings as
  // given and does not resolve keys first, so this request makes a second program.
  std::shared_ptr<ZoCProgram> by_text = Program(kVertex, fragment_text);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key, again);
  EXPECT_NE(by_key, by_text);

  // Linked by its first user; a later request gets the linked program.
  bool linked = false;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    // GL attribute bindings take effect at a link, so the attributes are added before it.
    by_key->addAttribute("position");
    by_key->addAttribute("inputTextureCoordinate");
    by_key->addAttribute("position");
    linked = by_key->link();
  });
  EXPECT_TRUE(linked);
  // Asks the cache once more instead of looking at by_key, to show that a later user is handed the
  // program in its linked state.
  EXPECT_TRUE(Program(kVertex, "zoc_green_f")->initialized());
  // The position attribute was added first, which leaves index 1 for this one. Adding position a
  // second time must not shift it.
  EXPECT_EQ(1u, by_key->attributeIndex("inputTextureCoordinate"));
}

// Programs are shared through the cache, so a second user may link one the
// first user has linked already; the first user's program must survive it.
TEST_F(ZoCContextTest, ALinkedProgramLinkedAgainKeepsItsStagesAndUniforms) {
  std::shared_ptr<ZoCProgram> program = Program("zoc_smooth_vertical_v", "zoc_smooth_vertical_f");
  ASSERT_TRUE(program);
  // Starts at -1, so a block that ends early fails the check on it below.
  int32_t before = -1;
  int32_t after = -1;
  bool relinked = false;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    program->addAttribute("position");
    program->addAttribute("inputTextureCoordinate");
    // A failed assertion here leaves just the lambda, not the test. The values outside then keep
    // their starting state and fail the expectations after the block.
    ASSERT_TRUE(program->link());
    // Read as signed, so that GL's -1 for a uniform it does not know is caught by the check for
    // zero or more.
    before = static_cast<int32_t>(program->uniformIndex("smoothDegree"));
    // The second link runs on a program whose stages were already used by the first. It must
    // succeed and leave the uniform where it was, since the first user may have stored that
    // location.
    relinked = program->link();
    after = static_cast<int32_t>(program->uniformIndex("smoothDegree"));
  });
  EXPECT_TRUE(relinked);
  EXPECT_GE(before, 0);
  EXPECT_EQ(before, after);
}

TEST_F(ZoCContextTest, EveryRegistryTextCompilesOnMesa) {
  size_t count = 0;
  const char* const* keys = ZoCShaderManager::keys(&count);
  ASSERT_GT(count, 0u);
  for (size_t i = 0; i < count; ++i) {
    const std::string key = keys[i];
    // The last letter of a key tells the stage: a key ending in v is compiled as a vertex shader,
    // anything else as a fragment shader.
    const GLenum type = key.back() == 'v' ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER;
    bool compiled = false;
    std::string log;
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      uint32_t shader = 0;
      compiled = ZoCShaderManager::compileShader(&shader, type, key);
      // A failed compile may still leave a shader object behind. Its log has to be fetched before
      // the object is deleted, and with no object there is nothing to ask.
      if (!compiled && shader != 0) {
        char text[1024] = {};
        glGetShaderInfoLog(shader, sizeof(text), nullptr, text);
        log = text;
      }
      if (shader != 0) glDeleteShader(shader);
    });
    EXPECT_TRUE(compiled) << key << ": " << log;
  }
  // The vertex and fragment texts of one blur pass agree on their varyings.
  for (const char* stage : {"zoc_smooth_horizontal", "zoc_smooth_vertical"}) {
    // Compiling alone does not compare the two stages; a mismatch in their varyings shows up at
    // the link.
    std::shared_ptr<ZoCProgram> pair = Program(std::string(stage) + "_v", std::string(stage) + "_f");
    bool linked = false;
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      pair->addAttribute("position");
      pair->addAttribute("inputTextureCoordinate");
      pair->addAttribute("inputTextureCoordinate2");
      linked = pair->link();
    });
    EXPECT_TRUE(linked) << stage;
  }
  // Keys are matched exactly: another letter case or a trailing space finds nothing.
  EXPECT_EQ(nullptr, ZoCShaderManager::getStringByKey("zoc_GREEN_f"));
  EXPECT_EQ(nullptr, ZoCShaderManager::getStringByKey("zoc_green_f "));
}

TEST_F(ZoCContextTest, UnknownKeyOrBadTextFailsTheStageAndTheLink) {
  test::LogCapture log;
  std::shared_ptr<ZoCProgram> unknown = Program(kVertex, "zoc_no_such_f");
  std::shared_ptr<ZoCProgram> broken = Program(kVertex, "#version 120\nvoid main() { gl_FragColor = nonsense; }\n");
  // Counted before a link is tried, so both failures come from making the programs. The vertex
  // text they share compiles, hence no vertex error.
  EXPECT_EQ(2, log.Count(kZoLogError, "Failed to compile fragment shader"));
  EXPECT_EQ(0, log.Count(kZoLogError, "Failed to compile vertex shader"));
  // Both start as true, so the expectations below also fail if the block did not run.
  bool linked_unknown = true;
  bool linked_broken = true;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    linked_unknown = unknown->link();
    linked_broken = broken->link();
  });
  EXPECT_FALSE(linked_unknown);
  EXPECT_FALSE(linked_broken);
  // A registry key's log is dropped; a text's is kept.
  EXPECT_TRUE(unknown->fragmentShaderLog().empty());
  EXPECT_FALSE(broken->fragmentShaderLog().empty());
  EXPECT_TRUE(broken->vertexShaderLog().empty());
}

TEST_F(ZoCContextTest, ProgramsFromResourceFilesLinkAndAnUnreadableOneFailsItsStage) {
  test::ScopedTestHome home;
  test::ScopedResources resources(home);
  ASSERT_TRUE(resources.Write("plain.vsh", kVertex));
  ASSERT_TRUE(resources.Write("plain.fsh", ZoCShaderManager::getStringByKey("zoc_green_f")));
  test::LogCapture log;
  struct Made {
    const char* what;
    std::shared_ptr<ZoCProgram> program;
    bool links;
  };
  // Declared outside the block because the programs are made in one block and linked one by one in
  // later ones.
  std::vector<Made> made;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    // The last field is the expected link result. A file name is given without extension: plain
    // stands for plain.vsh or plain.fsh, depending on the stage.
    made = {{"both from files", ZoCProgram::initWithVertexShaderFilename("plain", "plain"), true},
            {"text and file", ZoCProgram::initWithVertexShaderStringFragmentShaderFilename(kVertex, "plain"), true},
            {"no fragment file", ZoCProgram::initWithVertexShaderStringFragmentShaderFilename(kVertex, "absent"),
             false},
            {"no vertex file", ZoCProgram::initWithVertexShaderFilename("absent", "plain"), false},
            {"a path, not a name", ZoCProgram::initWithVertexShaderFilename("plain", "../resources/plain"), false}};
    for (Made& m : made) {
      m.program->addAttribute("position");
      m.program->addAttribute("inputTextureCoordinate");
    }
  });
  for (Made& m : made) {
    bool linked = false;
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      linked = m.program->link();
    });
    EXPECT_EQ(m.links, linked) << m.what;
  }
  // The fragment stage fails for the absent fragment file and for the name that holds a path; the
  // vertex stage fails once, for the absent vertex file.
  EXPECT_EQ(2, log.Count(kZoLogError, "Failed to compile fragment shader"));
  EXPECT_EQ(1, log.Count(kZoLogError, "Failed to compile vertex shader"));
}

}  // namespace zo_c_context_test
}  // namespace zomirel
