// The process's one EGL display. The application draws into X11 windows
// through EGL's X11 platform; tests and machines without a display server use
// Mesa's surfaceless platform, which renders off-screen (on the software
// rasteriser where there is no GPU). The display is made on first use and
// lives as long as the process: contexts on any thread may still refer to it
// while static objects are torn down.
#pragma once

#include <string>

namespace zomirel::platform::gl {

enum class GLPlatform {
  kAutomatic,    // X11 when $DISPLAY opens, else surfaceless
  kX11,
  kSurfaceless,
};

class GLDisplay {
 public:
  // Fixes the platform of the display still to be made. False when the
  // display already exists on another platform.
  static bool ChoosePlatform(GLPlatform platform);
  // The display, made on the first call; null (logged once) when EGL cannot
  // start on the chosen platform.
  static GLDisplay* Get();

  GLDisplay(const GLDisplay&) = delete;
  GLDisplay& operator=(const GLDisplay&) = delete;

  // EGLDisplay, for the other files of this folder.
  void* egl_display() const { return egl_display_; }
  GLPlatform platform() const { return platform_; }
  // The X11 connection (Display*), null off X11.
  void* x11_display() const { return x11_display_; }
  bool HasExtension(const char* name) const;
  // The refresh rate of the first active output (RandR), else 60.
  int RefreshRateHz() const;

 private:
  GLDisplay() = default;
  static GLDisplay* Open(GLPlatform platform);

  void* egl_display_ = nullptr;
  void* x11_display_ = nullptr;
  GLPlatform platform_ = GLPlatform::kSurfaceless;
  std::string extensions_;
};

}  // namespace zomirel::platform::gl
