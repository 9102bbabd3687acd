/*
 * Opens the process's EGL display once, on a separate thread, and hands it to callers that either
 * wait or get null for now. The state moves from not opened to opening, then to open or failed,
 * with the mutex guarding each change and the condition variable waking waiters. The opening
 * thread copies its settings under the lock, starts EGL without it, then publishes display and
 * state together. A failure sticks until a platform is chosen again or the display is forgotten.
 */
#include "platform/gl/GLDisplay.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"

namespace zomirel::platform::gl {

namespace {
constexpr char kOpenThreadName[] = "qumo.gl.open";

// Guards the state below; never held while EGL starts.
std::mutex g_display_mutex;
std::condition_variable g_display_changed;
// Read once at the start of an open; a later change affects only the next one.
GLPlatform g_chosen = GLPlatform::kAutomatic;
GLDisplay::State g_state = GLDisplay::State::kNotOpened;
GLDisplay* g_display = nullptr;
std::function<void()> g_open_hook;
// The opening thread while it runs; it hands itself to the reaper at its end.
// Never destroyed: an open may outlast the statics at exit.
std::thread* const g_opener = new std::thread();
// Displays forgotten by tests, still reachable so that nothing reports them.
std::vector<GLDisplay*>* const g_forgotten = new std::vector<GLDisplay*>();

const char* PlatformName(GLPlatform platform) {
  return platform == GLPlatform::kX11 ? "x11" : "surfaceless";
}

// With the lock held.
void StartOpeningLocked(void (*run)()) {
  // A failed state also returns here, so repeated queries do not start one doomed open after
  // another.
  if (g_state != GLDisplay::State::kNotOpened) return;
  try {
    *g_opener = std::thread(run);
  } catch (const std::system_error&) {
    LogLine(kLogError, __FILE__, __LINE__, __func__, "GL display: no thread to open it on");
    // Marked failed rather than left unopened, so that Get's wait ends and returns null.
    g_state = GLDisplay::State::kFailed;
    g_display_changed.notify_all();
    return;
  }
  // Set after the thread exists, yet the thread cannot overtake it: RunOpen needs this same lock
  // before it can publish a result.
  g_state = GLDisplay::State::kOpening;
}
}  // namespace

bool GLDisplay::ChoosePlatform(GLPlatform platform) {
  std::unique_lock<std::mutex> lock(g_display_mutex);
  // An open in progress has already taken its platform, so its outcome must be known before the
  // choice can be judged.
  g_display_changed.wait(lock, [] { return g_state != State::kOpening; });
  if (g_display != nullptr) return platform == GLPlatform::kAutomatic || g_display->platform_ == platform;
  g_chosen = platform;
  // Also clears an earlier failure, which is what allows another attempt.
  g_state = State::kNotOpened;
  return true;
}

void GLDisplay::StartOpening() {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  StartOpeningLocked(&GLDisplay::RunOpen);
}

GLDisplay* GLDisplay::GetIfOpen() {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  StartOpeningLocked(&GLDisplay::RunOpen);
  return g_display;
}

GLDisplay* GLDisplay::Get() {
  std::unique_lock<std::mutex> lock(g_display_mutex);
  StartOpeningLocked(&GLDisplay::RunOpen);
  // Waits for a final state instead of a non-null display, since a failed open never yields one.
  g_display_changed.wait(lock, [] { return g_state == State::kOpen || g_state == State::kFailed; });
  return g_display;
}

GLDisplay::State GLDisplay::state() {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  return g_state;
}

void GLDisplay::SetOpenHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  g_open_hook = std::move(hook);
}

void GLDisplay::ForgetForTesting() {
  std::unique_lock<std::mutex> lock(g_display_mutex);
  g_display_changed.wait(lock, [] { return g_state != State::kOpening; });
  // The old object is kept, not deleted, because contexts may still point to it.
  if (g_display != nullptr) g_forgotten->push_back(g_display);
  g_display = nullptr;
  g_state = State::kNotOpened;
}

void GLDisplay::RunOpen() {
  SetCurrentThreadName(kOpenThreadName);
  GLPlatform chosen;
  // Copied out so that the hook and EGL run unlocked; GetIfOpen and state would otherwise block
  // for as long as the open takes.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    chosen = g_chosen;
    hook = g_open_hook;
  }
  if (hook) hook();
  GLDisplay* display = OpenChosen(chosen);
  std::thread self;
  {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    g_display = display;
    g_state = display != nullptr ? State::kOpen : State::kFailed;
    // Taken out under the same lock that publishes the result. A following open assigns a new
    // thread to g_opener, and assigning over a joinable std::thread terminates the process.
    self = std::move(*g_opener);
    g_display_changed.notify_all();
  }
  // A thread cannot join itself, and destroying its joinable handle would terminate the process,
  // so the handle goes elsewhere.
  ThreadReaper::Reap(std::move(self));
}

GLDisplay* GLDisplay::OpenChosen(GLPlatform chosen) {
  if (chosen != GLPlatform::kAutomatic) return Open(chosen);
  // An empty DISPLAY counts as unset. Under the automatic choice a failed X11 open falls through
  // to surfaceless, while an explicitly chosen platform gets no second try.
  const char* name = std::getenv("DISPLAY");
  GLDisplay* display = (name != nullptr && *name != '\0') ? Open(GLPlatform::kX11) : nullptr;
  return display != nullptr ? display : Open(GLPlatform::kSurfaceless);
}

GLDisplay* GLDisplay::Open(GLPlatform platform) {
  Display* x11 = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  if (platform == GLPlatform::kX11) {
    // Xlib wants this before its other calls when several threads may use the connection.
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
    // The connection belongs to the display object only on success; on this path nobody else would
    // close it.
    if (x11 != nullptr) XCloseDisplay(x11);
    return nullptr;
  }
  auto* result = new GLDisplay();
  result->egl_display_ = display;
  result->x11_display_ = x11;
  result->platform_ = platform;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // The query may return null, from which a std::string must not be built.
  result->extensions_ = extensions != nullptr ? extensions : "";
  LogLine(kLogInfo, __FILE__, __LINE__, __func__, "GL display: EGL %d.%d on %s", major, minor, PlatformName(platform));
  return result;
}

// Matches whole space-separated names, because one extension's name can begin another's. Looking
// for "EGL_KHR_image" in "EGL_KHR_image_base EGL_KHR_image", the hit at 0 is followed by an
// underscore and rejected; the hit at 19 ends the string and counts.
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
  // A rate of zero or less says nothing usable, so callers get a positive number in every case.
  return rate > 0 ? rate : kFallbackHz;
}

}  // namespace zomirel::platform::gl
