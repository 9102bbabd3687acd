#include "tests/qt/QtTestApp.h"

#include <stdlib.h>

#include <QEventLoop>
#include <QTimer>

#include "tests/support/XvfbServer.h"

// Allocations Qt's libraries keep for the process (font and platform caches,
// the xcb connection's tables) that LeakSanitizer sees unreferenced at exit.
// Matched on any frame of the allocation, so only memory allocated under a
// Qt library is ever suppressed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Core.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\n"
         "leak:libQt6XcbQpa.so\n"
         "leak:libqxcb.so\n"
         "leak:libQt6DBus.so\n"
         // Qt's font database and its D-Bus module call into fontconfig and
         // libdbus, whose allocations lose their callers' frames (the
         // libraries keep no frame pointers): no Qt frame is left to match.
         // Nothing else in these tests calls either library.
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         // The GL driver's X11 surfaces leave an xcb reply behind when their
         // window closes before the surface does (the engine's views in the
         // demo's tiles); the driver keeps no frame pointers either.
         "leak:libxcb.so\n";
}

// Qt's xcb platform loads the keyboard map through libxkbcommon-x11, which
// hands strndup an X reply that is not NUL-terminated, with its length as the
// bound; the strict string checks the tests run with read past it.
extern "C" const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace zomirel::test {

QApplication* QtTestApplication(std::string* failure) {
  static std::string start_failure;
  static QApplication* app = [] () -> QApplication* {
    XvfbServer& server = XvfbServer::Process();
    if (!server.started()) {
      start_failure = server.failure();
      return nullptr;
    }
    setenv("DISPLAY", server.display_name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus or input method in the test's environment. The bus
    // gets an address nothing listens on: with none at all, libdbus forks
    // from Qt's D-Bus thread to autolaunch one, and a fork from a thread of
    // a sanitized process can hang in the child on an allocator lock
    // another thread held.
    setenv("QT_IM_MODULE", "", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qumo-tests/no-session-bus", 1);
    static int argc = 1;
    static char name[] = "qumo-qt-tests";
    static char* argv[] = {name, nullptr};
    // Kept to the end of the process: Qt supports one application per
    // process, and tests of several suites share it.
    return new QApplication(argc, argv);
  }();
  if (!app && failure) *failure = start_failure;
  return app;
}

bool ProcessQtEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps in the event loop until something arrives or 2 ms pass.
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace zomirel::test
