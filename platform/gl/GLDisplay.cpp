#include "platform/gl/GLDisplay.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/LogSink.h"

namespace zomirel::platform::gl {

namespace {
std::mutex g_display_mutex;
GLPlatform g_chosen = GLPlatform::kAutomatic;
GLDisplay* g_display = nullptr;
bool g_failed = false;

const char* PlatformName(GLPlatform platform) {
  return platform == GLPlatform::kX11 ? "x11" : "surfaceless";
}
}  // namespace

bool GLDisplay::ChoosePlatform(GLPlatform platform) {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  if (g_display != nullptr) return platform == GLPlatform::kAutomatic || g_display->platform_ == platform;
  g_chosen = platform;
  g_failed = false;
  return true;
}

GLDisplay* GLDisplay::Get() {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  if (g_display != nullptr || g_failed) return g_display;
  if (g_chosen == GLPlatform::kAutomatic) {
    const char* name = std::getenv("DISPLAY");
    g_display = (name != nullptr && *name != '\0') ? Open(GLPlatform::kX11) : nullptr;
    if (g_display == nullptr) g_display = Open(GLPlatform::kSurfaceless);
  } else {
    g_display = Open(g_chosen);
  }
  g_failed = g_display == nullptr;
  return g_display;
}

GLDisplay* GLDisplay::Open(GLPlatform platform) {
  Display* x11 = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  if (platform == GLPlatform::kX11) {
    XInitThreads();
    x11 = XOpenDisplay(nullptr);
    if (x11 == nullptr) {
      LogLine(kLogError, __FILE__, __LINE__, __func__, "GL display: no X11 display to open");
      return nullptr;
    }
    display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x11, nullptr);
  } else {
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  EGLint major = 0;
  EGLint minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL display: EGL does not start on %s (0x%x)",
            PlatformName(platform), eglGetError());
    if (x11 != nullptr) XCloseDisplay(x11);
    return nullptr;
  }
  auto* result = new GLDisplay();
  result->egl_display_ = display;
  result->x11_display_ = x11;
  result->platform_ = platform;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  result->extensions_ = extensions != nullptr ? extensions : "";
  LogLine(kLogInfo, __FILE__, __LINE__, __func__, "GL display: EGL %d.%d on %s", major, minor, PlatformName(platform));
  return result;
}

bool GLDisplay::HasExtension(const char* name) const {
  const size_t length = std::strlen(name);
  for (size_t at = extensions_.find(name); at != std::string::npos; at = extensions_.find(name, at + 1)) {
    const bool starts = at == 0 || extensions_[at - 1] == ' ';
    const bool ends = at + length == extensions_.size() || extensions_[at + length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

int GLDisplay::RefreshRateHz() const {
  constexpr int kFallbackHz = 60;
  if (x11_display_ == nullptr) return kFallbackHz;
  auto* x11 = static_cast<Display*>(x11_display_);
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(x11, &event_base, &error_base)) return kFallbackHz;
  XRRScreenConfiguration* config = XRRGetScreenInfo(x11, DefaultRootWindow(x11));
  if (config == nullptr) return kFallbackHz;
  const short rate = XRRConfigCurrentRate(config);
  XRRFreeScreenConfigInfo(config);
  return rate > 0 ? rate : kFallbackHz;
}

}  // namespace zomirel::platform::gl
