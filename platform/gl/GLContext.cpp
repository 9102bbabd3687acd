// Binds a GL context to a thread and to the surface of one view, and keeps that surface in step
// with the view's size and life. SetView makes a window or pbuffer surface, while a framebuffer
// view gets its objects at MakeCurrent, which needs the context current. The mutex guards the view
// and its surface, because a window may be destroyed on another thread than the one drawing.
// Per-thread state remembers the current context and releases EGL when the thread ends.
#define EGL_NO_X11 1
#include "platform/gl/GLContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <any>

#include "platform/LogSink.h"
#include "platform/NotificationCenter.h"
#include "platform/gl/GL.h"
#include "platform/gl/GLDisplay.h"

namespace zomirel::platform::gl {

namespace {
// A context exists only on an open display, so nothing here waits for one.
EGLDisplay Egl() {
  GLDisplay* display = GLDisplay::GetIfOpen();
  return display != nullptr ? display->egl_display() : EGL_NO_DISPLAY;
}

// A thread that ever made a context current gives its EGL state back when it
// ends, so a stopped GL queue leaves no context bound to a dead thread.
struct ThreadRelease {
  // Set by a successful MakeCurrent. A thread that never had one ends without touching EGL.
  bool used = false;
  ~ThreadRelease() {
    if (!used) return;
    EGLDisplay display = Egl();
    if (display != EGL_NO_DISPLAY) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
  }
};
thread_local ThreadRelease t_release;
// Weak, so a thread that last used a context does not keep it alive.
thread_local std::weak_ptr<GLContext> t_current;

std::mutex g_share_mutex;
std::weak_ptr<GLContext> g_share_context;
}  // namespace

void GLContext::SetProcessShareContext(const std::shared_ptr<GLContext>& context) {
  std::lock_guard<std::mutex> lock(g_share_mutex);
  g_share_context = context;
}

std::shared_ptr<GLContext> GLContext::ProcessShareContext() {
  std::lock_guard<std::mutex> lock(g_share_mutex);
  return g_share_context.lock();
}

std::shared_ptr<GLContext> GLContext::Create(const std::shared_ptr<GLPixelFormat>& format,
                                             const std::shared_ptr<GLContext>& share) {
  // Without a format the display is not asked for at all, so that failure never waits for it to
  // open.
  GLDisplay* opened = format ? GLDisplay::Get() : nullptr;
  if (opened == nullptr) return nullptr;
  EGLDisplay display = opened->egl_display();
  // The bound API is per-thread state in EGL and starts out as OpenGL ES, so each path that
  // creates or switches a context binds desktop OpenGL first.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL context: desktop OpenGL is not offered (0x%x)", eglGetError());
    return nullptr;
  }
  // 2.1 is the legacy profile the drawing code is written for; asking for
  // it gives the compatibility profile, never a core one.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_MINOR_VERSION, 1, EGL_NONE};
  EGLContext context = eglCreateContext(display, static_cast<EGLConfig>(format->egl_config()),
                                        share ? static_cast<EGLContext>(share->egl_context()) : EGL_NO_CONTEXT,
                                        attributes);
  if (context == EGL_NO_CONTEXT) {
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL context: refused (0x%x)", eglGetError());
    return nullptr;
  }
  return std::shared_ptr<GLContext>(new GLContext(format, context));
}

std::shared_ptr<GLContext> GLContext::Current() {
  std::shared_ptr<GLContext> current = t_current.lock();
  // EGL has the last word: if the binding changed without going through this class, the remembered
  // context no longer matches and the answer is null.
  if (!current || eglGetCurrentContext() != current->context_) return nullptr;
  return current;
}

void GLContext::ClearCurrent() {
  // Forgotten before the display is checked, so Current() answers null even when there is no
  // display to unbind from.
  t_current.reset();
  EGLDisplay display = Egl();
  if (display == EGL_NO_DISPLAY) return;
  eglBindAPI(EGL_OPENGL_API);
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

GLContext::~GLContext() {
  if (destruction_observer_ != 0) NotificationCenter::Default().RemoveObserver(destruction_observer_);
  EGLDisplay display = Egl();
  if (display == EGL_NO_DISPLAY) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // EGL only marks a current context for deletion and frees it once released, so it is unbound
  // first.
  if (eglGetCurrentContext() == context_) {
    // Its framebuffer objects go with the context; only the binding is ours.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface_ != nullptr) eglDestroySurface(display, surface_);
  eglDestroyContext(display, context_);
}

// The caller holds mutex_. The view is left in place, so callers reset or reuse it themselves.
void GLContext::DestroySurfaceLocked() {
  EGLDisplay display = Egl();
  const bool current = eglGetCurrentContext() == context_;
  // GL deletes names in whichever context is current. Without this check the same numbers could
  // delete another context's objects.
  if (framebuffer_ != 0 && current) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &renderbuffer_);
  }
  framebuffer_ = 0;
  renderbuffer_ = 0;
  if (surface_ == nullptr) return;
  if (current && eglGetCurrentSurface(EGL_DRAW) == surface_) {
    // Drops the surface but keeps the context current, so GL calls that follow still reach it.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  }
  eglDestroySurface(display, surface_);
  surface_ = nullptr;
}

void GLContext::WatchViewDestruction() {
  // One observer serves every window view this context ever gets. It holds the context weakly, so
  // watching does not prolong its life.
  std::call_once(watch_once_, [this] {
    std::weak_ptr<GLContext> weak = weak_from_this();
    destruction_observer_ =
        NotificationCenter::Default().AddObserver(kViewWillBeDestroyedNotification, [weak](const Notification& note) {
          // The pointer form of any_cast gives null for another type instead of throwing.
          const auto* view = std::any_cast<const View*>(&note.object);
          if (view == nullptr) return;
          if (std::shared_ptr<GLContext> self = weak.lock()) self->ViewDestroyed(*view);
        });
  });
}

// On the destroying thread, which may not be the drawing one: EGL keeps a
// surface that is current elsewhere until it is released there, but from
// here on nothing presents into the window or makes a new surface for it.
void GLContext::ViewDestroyed(const View* view) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The notice concerns any view, so a context that draws into a different one, or into none,
  // ignores it.
  if (!view_ || view_.get() != view || view_->kind() != View::Kind::kWindow) return;
  DestroySurfaceLocked();
  view_.reset();
}

bool GLContext::SetView(const std::shared_ptr<View>& view) {
  EGLDisplay display = Egl();
  // Watched before the view is looked at: a destruction that began before
  // this is seen by the check below, one that begins after it waits for the
  // lock and then takes the new surface away.
  if (view && view->kind() == View::Kind::kWindow) WatchViewDestruction();
  std::lock_guard<std::mutex> lock(mutex_);
  // The old surface goes first, even if the new view then fails, which leaves the context without
  // a view. EGL also refuses a second window surface for the same window, so attaching the same
  // view again depends on this order.
  DestroySurfaceLocked();
  view_.reset();
  if (!view) return true;
  if (view->destroyed()) {
    LogLine(kLogWarning, __FILE__, __LINE__, __func__, "GL context: the view is already destroyed");
    return false;
  }
  const auto config = static_cast<EGLConfig>(format_->egl_config());
  if (view->kind() == View::Kind::kWindow) {
    unsigned long window = view->native_window();  // an X11 Window
    // The platform call takes the address of the X11 Window, not its value.
    surface_ = eglCreatePlatformWindowSurface(display, config, &window, nullptr);
  } else if (view->kind() == View::Kind::kPbuffer) {
    surface_width_ = view->width();
    surface_height_ = view->height();
    // EGL gets at least 1 x 1, while the members keep the view's real size. A 0 x 0 view thus has
    // a 1 x 1 pbuffer recorded as 0 x 0, and Update sees no change until the view grows.
    const EGLint size[] = {EGL_WIDTH, std::max(surface_width_, 1), EGL_HEIGHT, std::max(surface_height_, 1), EGL_NONE};
    surface_ = eglCreatePbufferSurface(display, config, size);
  } else {
    view_ = view;
    return true;
  }
  if (surface_ == EGL_NO_SURFACE) {
    surface_ = nullptr;
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL context: no surface for the view (0x%x)", eglGetError());
    return false;
  }
  view_ = view;
  return true;
}

std::shared_ptr<View> GLContext::view() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

// Needs mutex_ held, a view set and this context current, since it issues GL calls.
bool GLContext::EnsureFramebufferLocked() {
  const int width = view_->width();
  const int height = view_->height();
  if (framebuffer_ == 0) {
    glGenFramebuffers(1, &framebuffer_);
    glGenRenderbuffers(1, &renderbuffer_);
    // No view is -1 wide, so new objects get storage below even when the size equals the one left
    // from an earlier view.
    surface_width_ = -1;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  // Storage is replaced only on a change: from 640 x 480 to 800 x 600 the same renderbuffer gets
  // new storage, and its old contents are lost.
  if (surface_width_ != width || surface_height_ != height) {
    surface_width_ = width;
    surface_height_ = height;
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
  }
  return framebuffer_ != 0;
}

bool GLContext::MakeCurrent() {
  EGLDisplay display = Egl();
  std::lock_guard<std::mutex> lock(mutex_);
  eglBindAPI(EGL_OPENGL_API);
  EGLSurface surface = surface_ != nullptr ? surface_ : EGL_NO_SURFACE;
  if (!eglMakeCurrent(display, surface, surface, context_)) {
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL context: cannot be made current (0x%x)", eglGetError());
    return false;
  }
  t_release.used = true;
  t_current = weak_from_this();
  if (view_ && view_->kind() == View::Kind::kFramebuffer) return EnsureFramebufferLocked();
  // The framebuffer binding belongs to the context and outlasts a change of view, so drawing is
  // sent back to the surface explicitly.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

void GLContext::Update() {
  EGLDisplay display = Egl();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!view_) return;
  const bool current = eglGetCurrentContext() == context_;
  if (view_->kind() == View::Kind::kFramebuffer) {
    // When the context is not current the resize waits: the next MakeCurrent compares the sizes
    // again.
    if (current && framebuffer_ != 0) EnsureFramebufferLocked();
    return;
  }
  if (view_->kind() != View::Kind::kPbuffer) return;
  if (view_->width() == surface_width_ && view_->height() == surface_height_) return;
  // Noted before the old pbuffer is destroyed, because that step unbinds it and the answer would
  // then be false.
  const bool bound = current && surface_ != nullptr && eglGetCurrentSurface(EGL_DRAW) == surface_;
  DestroySurfaceLocked();
  surface_width_ = view_->width();
  surface_height_ = view_->height();
  const EGLint size[] = {EGL_WIDTH, std::max(surface_width_, 1), EGL_HEIGHT, std::max(surface_height_, 1), EGL_NONE};
  surface_ = eglCreatePbufferSurface(display, static_cast<EGLConfig>(format_->egl_config()), size);
  if (surface_ == EGL_NO_SURFACE) {
    surface_ = nullptr;
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL context: no pbuffer of %dx%d (0x%x)", surface_width_,
            surface_height_, eglGetError());
    return;
  }
  // Destroying the old pbuffer left the context current without a surface, so the new one is bound
  // for drawing to go on.
  if (bound) eglMakeCurrent(display, surface_, surface_, context_);
}

void GLContext::FlushBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_ && view_->kind() == View::Kind::kWindow && surface_ != nullptr) {
    // Swapped under the lock, so ViewDestroyed waits for a swap in progress, and a later flush
    // finds no surface to present.
    eglSwapBuffers(Egl(), surface_);
  } else {
    glFlush();
  }
}

// Takes no lock as it reads no member: EGL applies the interval to the surface bound on the
// calling thread.
bool GLContext::SetSwapInterval(int interval) { return eglSwapInterval(Egl(), interval) == EGL_TRUE; }

uint32_t GLContext::framebuffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framebuffer_;
}

}  // namespace zomirel::platform::gl
