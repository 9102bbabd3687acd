// qumo-demo: the demo conference client on the engine's public API.
#include <QApplication>
#include <QTimer>

#include "AppDelegate.h"
#include "QumoSettingWindowController.h"
#include "qumo/QumoQtMainQueue.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("qumo-demo");
  // The shell decides when the program ends: between the login and the
  // conference window no window may be open for a moment.
  QApplication::setQuitOnLastWindowClosed(false);
  // Delegate callbacks run on the GUI thread from here on.
  zomirel::api::QumoQtMainQueue mainQueue;
  QumoSettingWindowController::loadSettings();
  AppDelegate delegate;
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return app.exec();
}
