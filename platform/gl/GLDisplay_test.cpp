/*
 * Drives the display's opening through its states with the headless platform. One test holds the
 * open midway to compare the waiting and non-waiting queries; the other forces a failure and then
 * recovers by choosing a platform again. Both work on process-wide state, so the order of
 * forgetting, choosing and asking matters.
 */
#include "platform/gl/GLDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/HeadlessGL.h"

namespace zomirel::platform::gl {
namespace gl_display_test {

class GLDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(GLDisplayTest, WhileTheOpenIsHeldOnlyGetWaitsAndItGetsTheDisplayOnceOpen) {
  GLDisplay* waited_for = nullptr;
  {
    // Lives in an inner scope so that the hold is over before the final checks; the opening thread
    // stays blocked until Release.
    test::HeldGLDisplayOpen held;
    EXPECT_EQ(GLDisplay::State::kNotOpened, GLDisplay::state());
    // Asking without waiting starts the open on a thread of its own.
    EXPECT_EQ(nullptr, GLDisplay::GetIfOpen());
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_EQ("qumo.gl.open", held.OpeningThreadName());
    EXPECT_EQ(GLDisplay::State::kOpening, GLDisplay::state());
    EXPECT_EQ(nullptr, GLDisplay::GetIfOpen());
    // Get would block this thread before it could reach Release, so it is called from another one.
    // Whether it runs before or after the release, it returns the opened display.
    std::thread waiter([&] { waited_for = GLDisplay::Get(); });
    held.Release();
    waiter.join();
  }
  ASSERT_NE(nullptr, waited_for);
  EXPECT_EQ(waited_for, GLDisplay::GetIfOpen());
  EXPECT_EQ(GLDisplay::State::kOpen, GLDisplay::state());
  EXPECT_EQ(GLPlatform::kSurfaceless, waited_for->platform());
}

TEST_F(GLDisplayTest, AFailedOpenIsNotRetriedUntilAnotherPlatformIsChosen) {
  // X11 without a server to reach fails at once.
  const char* display = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not survive the unsetenv below.
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  // An existing surfaceless display would make the choice of X11 return false.
  GLDisplay::ForgetForTesting();
  ASSERT_TRUE(GLDisplay::ChoosePlatform(GLPlatform::kX11));
  EXPECT_EQ(nullptr, GLDisplay::Get());
  EXPECT_EQ(GLDisplay::State::kFailed, GLDisplay::state());
  EXPECT_EQ(nullptr, GLDisplay::GetIfOpen());
  // Had GetIfOpen started another open, the state could read as opening here.
  EXPECT_EQ(GLDisplay::State::kFailed, GLDisplay::state()) << "asking again starts no new open";

  // Choosing resets the failed state, so the next Get starts a fresh open.
  ASSERT_TRUE(GLDisplay::ChoosePlatform(GLPlatform::kSurfaceless));
  GLDisplay* opened = GLDisplay::Get();
  ASSERT_NE(nullptr, opened);
  EXPECT_EQ(GLPlatform::kSurfaceless, opened->platform());
  EXPECT_FALSE(GLDisplay::ChoosePlatform(GLPlatform::kX11)) << "the display exists on another platform";
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace gl_display_test
}  // namespace zomirel::platform::gl
