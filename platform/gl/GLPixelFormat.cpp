// Picks the EGL configuration that fits a kind of view and wraps it for making contexts and
// surfaces. Creation first waits for the display, then asks EGL for one match and returns null if
// either step fails. The macro must precede the EGL headers, which then leave out Xlib and its
// many macros.
#define EGL_NO_X11 1
#include "platform/gl/GLPixelFormat.h"

#include <EGL/egl.h>

#include <algorithm>

#include "platform/LogSink.h"
#include "platform/gl/GLDisplay.h"

namespace zomirel::platform::gl {

std::shared_ptr<GLPixelFormat> GLPixelFormat::Create(const std::vector<int>& attributes, View::Kind kind) {
  GLDisplay* display = GLDisplay::Get();
  if (display == nullptr) return nullptr;
  // Stays zero for framebuffer views, which need no EGL surface. The zero must be passed
  // explicitly: EGL assumes window support when the attribute is absent, and a surfaceless display
  // may have no such configuration.
  EGLint surface_type = 0;
  if (kind == View::Kind::kWindow) surface_type = EGL_WINDOW_BIT;
  if (kind == View::Kind::kPbuffer) surface_type = EGL_PBUFFER_BIT;
  // Double buffering and acceleration are what EGL gives window surfaces and
  // what its configuration order prefers; neither narrows the choice, so the
  // software rasteriser still qualifies.
  (void)attributes;
  // The colour sizes are minimums, not exact values, and EGL_NONE ends the list.
  const EGLint wanted[] = {EGL_SURFACE_TYPE,
                           surface_type,
                           EGL_RENDERABLE_TYPE,
                           EGL_OPENGL_BIT,
                           EGL_RED_SIZE,
                           8,
                           EGL_GREEN_SIZE,
                           8,
                           EGL_BLUE_SIZE,
                           8,
                           EGL_ALPHA_SIZE,
                           8,
                           EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // EGL reports success even when nothing matches, so the count is checked too. With room for one
  // result, the first in EGL's sorting order is taken.
  if (!eglChooseConfig(display->egl_display(), wanted, &config, 1, &count) || count < 1) {
    LogLine(kLogWarning, __FILE__, __LINE__, __func__, "GL pixel format: no configuration for surface type 0x%x",
            surface_type);
    return nullptr;
  }
  return std::shared_ptr<GLPixelFormat>(new GLPixelFormat(config, kind));
}

}  // namespace zomirel::platform::gl
