// qumo-demo: the demo conference client on the engine's public API.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "QumoApp.h"
#include "QumoDemoAutoRun.h"
#include "QumoSettingWindowController.h"
#include "qumo/QumoCloud.h"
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
  QString autoRunError;
  const auto autoRunOptions = QumoDemoAutoRun::fromArguments(QApplication::arguments(), &autoRunError);
  if (!autoRunError.isEmpty()) {
    std::fprintf(stderr, "qumo-demo: %s\n", qPrintable(autoRunError));
    return 2;
  }
  int status = 0;
  {
    AppDelegate delegate;
    std::unique_ptr<QumoDemoAutoRun> autoRun;
    QTimer::singleShot(0, &delegate, [&] {
      delegate.applicationDidFinishLaunching();
      if (!autoRunOptions) return;
      autoRun = std::make_unique<QumoDemoAutoRun>(*autoRunOptions, delegate.qumoApp());
      autoRun->start();
    });
    status = app.exec();
    // The windows close at once; the engine (leaving the room when it is
    // in one) ends off the GUI thread, which meanwhile serves the events
    // its last callbacks and views post, and the program then ends. The
    // engine's threads (the video views' display links among them) end
    // before the program's statics do.
    for (QWidget* window : QApplication::topLevelWidgets()) window->hide();
    QumoAppTeardown teardown([] { zomirel::api::QumoCloud::destroySharedIntance(); });
    if (!teardown.waitServingEvents()) {
      // Still running: the handlers at exit would meet an engine at work.
      std::fprintf(stderr, "qumo-demo: the engine did not end within %lld s; ending without it\n",
                   static_cast<long long>(QumoAppTeardown::kLimit.count()));
      std::fflush(stderr);
      std::_Exit(status != 0 ? status : 1);
    }
  }
  return status;
}
