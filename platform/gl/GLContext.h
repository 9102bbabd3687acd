// An OpenGL context in the desktop compatibility profile (legacy GLSL,
// luminance textures, client-side vertex arrays), optionally sharing its
// objects with another context, drawing into the surface of one view.
//
// EGL binds a context to one thread at a time: each context is used only on
// the thread-affine queue that owns it (GLQueue.h). Which context is current
// on the calling thread is answered by Current(), so code that hops to a GL
// queue can name the caller's context first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/gl/GLPixelFormat.h"
#include "platform/gl/View.h"

namespace zomirel::platform::gl {

class GLContext : public std::enable_shared_from_this<GLContext> {
 public:
  // Waits for the display to open (GLDisplay::Get). Null when the display
  // cannot start or the context is refused (logged).
  static std::shared_ptr<GLContext> Create(const std::shared_ptr<GLPixelFormat>& format,
                                           const std::shared_ptr<GLContext>& share);
  // The context current on this thread, null when none (or not ours).
  static std::shared_ptr<GLContext> Current();
  // Leaves the thread with no context current.
  static void ClearCurrent();
  // The process's image-processing context, whose objects (the filtered
  // frames' textures) every view context shares; null while there is none.
  // Held weakly: its owner decides its life.
  static void SetProcessShareContext(const std::shared_ptr<GLContext>& context);
  static std::shared_ptr<GLContext> ProcessShareContext();

  // Must not be current on another thread any more.
  ~GLContext();
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;

  // Makes the view's surface (a window surface, a pbuffer of its size, or a
  // framebuffer object made at the next MakeCurrent). False, and no view,
  // when the surface cannot be made or the view is already destroyed. Null
  // detaches. A window view's destruction detaches it before the destroy
  // call returns, so nothing is drawn or presented into an X window after
  // its owner let it go (the owner destroys the window right after).
  bool SetView(const std::shared_ptr<View>& view);
  std::shared_ptr<View> view() const;

  // Current on this thread, drawing into the view's surface (its framebuffer
  // object bound), or into nothing without a view.
  bool MakeCurrent();
  // Follows the view's size: a new pbuffer or framebuffer storage; windows
  // follow by themselves. The context must be current or current nowhere.
  void Update();
  // Presents what was drawn: swaps a window surface, flushes off-screen.
  void FlushBuffer();
  // Applies to the current surface; the context must be current.
  bool SetSwapInterval(int interval);
  // The framebuffer object of a kFramebuffer view (0 before the first
  // MakeCurrent and for other kinds).
  uint32_t framebuffer() const;

  const std::shared_ptr<GLPixelFormat>& pixelFormat() const { return format_; }
  void* egl_context() const { return context_; }

 private:
  GLContext(std::shared_ptr<GLPixelFormat> format, void* context) : format_(std::move(format)), context_(context) {}
  void DestroySurfaceLocked();
  bool EnsureFramebufferLocked();
  void WatchViewDestruction();
  void ViewDestroyed(const View* view);

  const std::shared_ptr<GLPixelFormat> format_;
  void* const context_;
  mutable std::mutex mutex_;
  std::shared_ptr<View> view_;
  void* surface_ = nullptr;  // EGLSurface of a window or pbuffer view
  int surface_width_ = 0;
  int surface_height_ = 0;
  uint32_t framebuffer_ = 0;
  uint32_t renderbuffer_ = 0;
  std::once_flag watch_once_;
  uint64_t destruction_observer_ = 0;  // a notification centre token
};

}  // namespace zomirel::platform::gl
