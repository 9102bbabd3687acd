/*
 * Opens one Xlib connection for the process on demand, shares it by reference count and records
 * which extensions its server offers. Errors reach Xlib's process-wide handler some time after the
 * request that caused them, so BeginTrap and EndTrap put a round trip on either side of a block
 * and count what arrives between. The connection's own lock is taken first, then g_trap_mutex.
 */
#include "platform/capture/XDisplayConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "platform/LogSink.h"

namespace zomirel::platform::capture {

namespace {

std::mutex g_shared_mutex;
std::shared_ptr<XDisplayConnection> g_shared;
std::string g_display_name;
bool g_display_name_set = false;
// Display names already reported as unavailable.
std::set<std::string> g_reported;

// Errors of a trapped block; the handler is process-wide and traps are made
// under the connection's lock, one connection at a time per process.
std::mutex g_trap_mutex;
// Atomic because the handler reads and bumps these without taking g_trap_mutex.
std::atomic<int> g_trapped_errors{0};
std::atomic<int> g_trap_depth{0};

// Replaces Xlib's default handler, which would end the process on the first error.
int CaptureErrorHandler(Display* display, XErrorEvent* event) {
  if (g_trap_depth.load() > 0) {
    g_trapped_errors.fetch_add(1);
    return 0;
  }
  char text[128];
  XGetErrorText(display, event->error_code, text, sizeof text);
  PLATFORM_LOGW("X error outside capture: %s (request %d)", text, event->request_code);
  return 0;
}

}  // namespace

std::shared_ptr<XDisplayConnection> XDisplayConnection::Shared() {
  // XInitThreads has to come before any other Xlib call, hence before the first XOpenDisplay
  // below.
  static std::once_flag threads_once;
  std::call_once(threads_once, [] {
    XInitThreads();
    XSetErrorHandler(CaptureErrorHandler);
  });
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (g_shared) return g_shared;
  std::string name = g_display_name;
  if (!g_display_name_set || name.empty()) {
    const char* env = std::getenv("DISPLAY");
    name = env ? env : "";
  }
  Display* display = name.empty() ? nullptr : XOpenDisplay(name.c_str());
  if (!display) {
    // Only the log line is limited to once per name; each call still tries to open the display
    // again.
    if (g_reported.insert(name).second) {
      PLATFORM_LOGE("screen capture: no X display%s%s%s: cannot open it", name.empty() ? " ($DISPLAY is empty)" : " \"",
                    name.c_str(), name.empty() ? "" : "\"");
    }
    return nullptr;
  }
  g_shared.reset(new XDisplayConnection(display, name));
  return g_shared;
}

void XDisplayConnection::SetDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  g_display_name = name;
  g_display_name_set = true;
  g_shared.reset();
}

XDisplayConnection::XDisplayConnection(_XDisplay* display, std::string name)
    : display_(display), name_(std::move(name)) {
  root_ = DefaultRootWindow(display);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  has_shm_ = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
  int event_base = 0, error_base = 0;
  has_composite_ = XCompositeQueryExtension(display, &event_base, &error_base) == True;
  if (has_composite_) {
    // Asks for 0.4 and gets back what the server supports; 0.2 is the first version that can name
    // a window's pixmap, so an answer of 0.1 turns Composite off.
    major = 0;
    minor = 4;
    has_composite_ = XCompositeQueryVersion(display, &major, &minor) != 0 && (major > 0 || minor >= 2);
  }
  has_xfixes_ = XFixesQueryExtension(display, &event_base, &error_base) == True;
  if (has_xfixes_) {
    // XFixes expects a client to state its version before it makes other requests.
    major = 5;
    minor = 0;
    XFixesQueryVersion(display, &major, &minor);
  }
  has_randr_ = XRRQueryExtension(display, &event_base, &error_base) == True;
  if (has_composite_) {
    XCompositeRedirectSubwindows(display, root_, CompositeRedirectAutomatic);
    XSync(display, False);
  }
  if (!has_composite_) PLATFORM_LOGW("X display %s has no Composite: covered windows read as covered", name_.c_str());
}

XDisplayConnection::~XDisplayConnection() {
  std::unique_lock<std::recursive_mutex> lock = Lock();
  XCloseDisplay(display_);
}

// The first XSync lets errors of earlier requests arrive before counting starts. Trapped blocks
// must not nest, since g_trap_mutex is not recursive.
void XDisplayConnection::BeginTrap() {
  XSync(display_, False);
  g_trap_mutex.lock();
  g_trapped_errors = 0;
  g_trap_depth.fetch_add(1);
}

unsigned long XDisplayConnection::NextRequestSerial() const {
  std::unique_lock<std::recursive_mutex> lock = Lock();
  return XNextRequest(display_);
}

// After XSync every request of the block has been processed, so the count is final.
bool XDisplayConnection::EndTrap() {
  XSync(display_, False);
  const bool failed = g_trapped_errors.load() > 0;
  g_trap_depth.fetch_sub(1);
  g_trap_mutex.unlock();
  return failed;
}

}  // namespace zomirel::platform::capture
