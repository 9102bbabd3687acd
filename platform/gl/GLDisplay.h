// The process's one EGL display. The application draws into X11 windows
// through EGL's X11 platform; tests and machines without a display server use
// Mesa's surfaceless platform, which renders off-screen (on the software
// rasteriser where there is no GPU). The display lives as long as the
// process: contexts on any thread may still refer to it while static objects
// are torn down.
//
// Opening it can take minutes: Mesa's one-time CPU detection inside
// eglInitialize walks the calling thread over every core, and on a busy
// machine each step waits for its core. The display is therefore opened on a
// thread of its own, without holding any lock that a caller needs; threads
// that must not wait for it (the main thread, the GL queue) ask GetIfOpen and
// get "not yet".
#pragma once

#include <functional>
#include <string>

namespace zomirel::platform::gl {

enum class GLPlatform {
  kAutomatic,    // X11 when $DISPLAY opens, else surfaceless
  kX11,
  kSurfaceless,
};

class GLDisplay {
 public:
  enum class State {
    kNotOpened,
    kOpening,
    kOpen,
    kFailed,
  };

  // Fixes the platform of the display still to be made (waiting for an open
  // in progress to end first). False when the display already exists on
  // another platform.
  static bool ChoosePlatform(GLPlatform platform);
  // Starts opening the display on its own thread ("qumo.gl.open") and
  // returns at once; nothing when it is open, opening or has failed.
  static void StartOpening();
  // The display once open. Null while it is still opening (the open is
  // started when nobody has started it) and when it failed. Never waits.
  static GLDisplay* GetIfOpen();
  // The display, waiting for the open however long it takes; null (logged
  // once) when EGL cannot start on the chosen platform.
  static GLDisplay* Get();
  static State state();

  // For tests: runs on the opening thread before EGL is asked, so a test
  // can hold the open as a slow driver would. Null removes it.
  static void SetOpenHook(std::function<void()> hook);
  // For tests: after an open in progress has ended, forgets the display so
  // that the next use opens it again. EGL hands out the same display for the
  // same platform, so contexts made on the old one stay usable.
  static void ForgetForTesting();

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
  static GLDisplay* OpenChosen(GLPlatform chosen);
  static void RunOpen();

  void* egl_display_ = nullptr;
  void* x11_display_ = nullptr;
  GLPlatform platform_ = GLPlatform::kSurfaceless;
  std::string extensions_;
};

}  // namespace zomirel::platform::gl
