/*
 * Brings up OpenGL without a window and gives tests control over its timing. The display's
 * platform is chosen first, then the display is opened and a trial context made. One fixture swaps
 * the default display link ticker, another blocks the opening of the display through a hook; both
 * act on process-wide state and restore it in their destructors.
 */
#include "tests/support/HeadlessGL.h"

#include <cstdlib>
#include <cstring>

#include "platform/gl/GL.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/GLDisplay.h"
#include "platform/gl/GLPixelFormat.h"
#include "platform/ThreadName.h"

namespace zomirel::test {

bool StartHeadlessGL(std::string* why_not) {
  using platform::gl::GLDisplay;
  if (!GLDisplay::ChoosePlatform(platform::gl::GLPlatform::kSurfaceless)) {
    *why_not = "the GL display already runs on another platform";
    return false;
  }
  // Mesa would keep its shader cache under the first test's temporary
  // home, which is gone by the next test.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  if (GLDisplay::Get() == nullptr) {
    *why_not = "EGL does not start on Mesa's surfaceless platform (libegl-mesa0, libgl1-mesa-dri)";
    return false;
  }
  // The context is only a trial; it is not kept for the caller.
  auto format = platform::gl::GLPixelFormat::Create({}, platform::View::Kind::kPbuffer);
  if (!format || !platform::gl::GLContext::Create(format, nullptr)) {
    *why_not = "no desktop OpenGL context on the surfaceless display";
    return false;
  }
  return true;
}

HeldGLDisplayOpen::HeldGLDisplayOpen() {
  platform::gl::GLDisplay::ForgetForTesting();
  // The hook runs on the opening thread. Its wait gives up the mutex, so WaitEntered and Release
  // can still take it.
  platform::gl::GLDisplay::SetOpenHook([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    thread_name_ = platform::CurrentThreadName();
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  });
}

// The order matters: without Release first, Get could wait for the hook for ever. Get then makes
// sure the display is open, and the hook goes last because it captures this object.
HeldGLDisplayOpen::~HeldGLDisplayOpen() {
  Release();
  platform::gl::GLDisplay::Get();
  platform::gl::GLDisplay::SetOpenHook(nullptr);
}

// The predicate also covers an open that began before this call.
bool HeldGLDisplayOpen::WaitEntered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return entered_; });
}

void HeldGLDisplayOpen::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::string HeldGLDisplayOpen::OpeningThreadName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_name_;
}

ManualDisplayLink::ManualDisplayLink() : ticker_(platform::gl::DisplayLinkTicker::CreateManual()) {
  previous_ = platform::gl::DisplayLinkTicker::InstallDefault(ticker_);
}

// Puts back the ticker found at construction, so nested instances must end in reverse order.
ManualDisplayLink::~ManualDisplayLink() { platform::gl::DisplayLinkTicker::InstallDefault(previous_); }

std::vector<uint8_t> ReadRgbaTopDown(int width, int height) {
  std::vector<uint8_t> bottom_up(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  std::vector<uint8_t> top_down(bottom_up.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // With a height of 3, row 0 of the result comes from row 2 of what GL gave.
    std::memcpy(top_down.data() + y * row, bottom_up.data() + (height - 1 - y) * row, row);
  }
  return top_down;
}

}  // namespace zomirel::test

// Mesa's driver is not built for ThreadSanitizer: its own worker threads
// synchronise in ways the tool cannot see. Its calls are not checked; ours
// into it still are.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:swrast_dri.so\n"; }
