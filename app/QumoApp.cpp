/*
 * Switches between the login, conference and settings windows by following their close events.
 * start() shows the login, whose onLogin leads to enterRoom(); that replaces any open conference,
 * hands the ids to the settings window and closes the login. A filter on the application sees the
 * conference close, clears the ids and calls start() again. QumoAppTeardown runs work on its own
 * thread and reports the end twice: by a flag under a mutex, and by a queued call that ends the
 * waiting event loop.
 */
#include "QumoApp.h"

#include <pthread.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QTimer>

#include "QumoCloudSettingEngine.h"
#include "QumoMainWindowController.h"
#include "QumoNewWindowController.h"
#include "QumoSettingWindowController.h"

QumoApp::QumoApp(std::shared_ptr<QumoSettingEngine> settingEngine)
    : engine_(zomirel::api::QumoCloud::sharedInstance()), settingEngine_(std::move(settingEngine)) {
  if (!settingEngine_) settingEngine_ = std::make_shared<QumoCloudSettingEngine>(engine_);
  qApp->installEventFilter(this);
  // Made up front because enterRoom() and onWindowWillClose() use it without a null check.
  settingsWindowController_ = std::make_unique<QumoSettingWindowController>(settingEngine_);
}

QumoApp::~QumoApp() {
  // Comes first, so that a window closing during the destruction cannot bring up the login again
  // or run onQuit.
  qApp->removeEventFilter(this);
  mainWindowController_.reset();
  loginWindowController_.reset();
  settingsWindowController_.reset();
  engine_.reset();
  // Nothing left to wait for when the program ended the engine before
  // (QumoAppTeardown); a controller made on its own ends it here.
  zomirel::api::QumoCloud::destroySharedIntance();
}

void QumoApp::start() {
  if (!loginWindowController_) {
    loginWindowController_ = std::make_unique<QumoNewWindowController>();
    QPointer<QumoApp> self(this);
    loginWindowController_->onLogin = [self](std::shared_ptr<zomirel::api::QumoParams> params) {
      if (self) self->enterRoom(std::move(params), self->loginWindowController_->audioOnly());
    };
    connect(loginWindowController_->preferencesAction(), &QAction::triggered, this, [this] { showPreference(); });
  }
  loginWindowController_->show();
  loginWindowController_->raise();
}

void QumoApp::awake() {
  QWidget* window = mainWindowController_ ? static_cast<QWidget*>(mainWindowController_.get())
                                          : static_cast<QWidget*>(loginWindowController_.get());
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

void QumoApp::showPreference() {
  if (!settingsWindowController_) {
    settingsWindowController_ = std::make_unique<QumoSettingWindowController>(settingEngine_);
    settingsWindowController_->setRoomID(roomID_);
    settingsWindowController_->setUserID(userID_);
  }
  settingsWindowController_->showWindow();
}

void QumoApp::showPreferenceWithTabIndex(unsigned tabIndex) {
  showPreference();
  settingsWindowController_->setTabIndex(tabIndex);
}

void QumoApp::enterRoom(std::shared_ptr<zomirel::api::QumoParams> params, bool audioOnly) {
  // This close passes through eventFilter(), which clears both ids, so the new ones are stored
  // only afterwards.
  if (mainWindowController_) mainWindowController_->close();
  userID_ = QString::fromStdString(params->userId);
  roomID_ = QString::number(params->roomId);
  settingsWindowController_->setRoomID(roomID_);
  settingsWindowController_->setUserID(userID_);
  // The old window, if its close left it, goes once its events are done.
  if (mainWindowController_) mainWindowController_.release()->deleteLater();
  mainWindowController_ = std::make_unique<QumoMainWindowController>(
      engine_, std::move(params), QumoSettingWindowController::scene(), audioOnly);
  mainWindowController_->show();
  mainWindowController_->raise();
  QPointer<QumoApp> self(this);
  mainWindowController_->onAudioSettingsButton = [self] {
    if (self) self->showPreferenceWithTabIndex(2);
  };
  mainWindowController_->onVideoSettingsButton = [self] {
    if (self) self->showPreferenceWithTabIndex(1);
  };
  connect(mainWindowController_->preferencesAction(), &QAction::triggered, this, [this] { showPreference(); });
  // Closed last: with no conference set, onWindowWillClose() would take this for the user leaving
  // and run onQuit.
  if (loginWindowController_) loginWindowController_->close();
}

bool QumoApp::eventFilter(QObject* watched, QEvent* event) {
  // An application filter sees the event before the window does; the base call returns false, so
  // the window still gets it.
  if (event->type() == QEvent::Close && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
    onWindowWillClose(watched);
  }
  return QObject::eventFilter(watched, event);
}

void QumoApp::onWindowWillClose(QObject* window) {
  if (mainWindowController_ && window == mainWindowController_.get()) {
    userID_.reset();
    roomID_.reset();
    settingsWindowController_->setRoomID(std::nullopt);
    settingsWindowController_->setUserID(std::nullopt);
    start();
    // Inside the window's own close: it is deleted once that is over.
    mainWindowController_.release()->deleteLater();
    return;
  }
  if (loginWindowController_ && window == loginWindowController_.get() && !mainWindowController_) {
    if (onQuit) onQuit();
  }
}

QumoAppTeardown::QumoAppTeardown(std::function<void()> work) : receiver_(std::make_unique<QObject>()) {
  thread_ = std::thread([this, work = std::move(work)] {
    pthread_setname_np(pthread_self(), "QumoAppTeardown");
    if (work) work();
    {
      // The flag is set before the call is queued, so a loop woken by that call finds done() true.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    // Dropped by Qt when the receiver is gone by then.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [this] {
          // Runs on the receiver's thread, where waitServingEvents() is called too, so
          // quitWaiting_ needs no lock.
          if (quitWaiting_) quitWaiting_();
        },
        Qt::QueuedConnection);
  });
}

QumoAppTeardown::~QumoAppTeardown() {
  // Blocks until the work returns; the thread uses the members, so it must end before they go.
  if (thread_.joinable()) thread_.join();
}

bool QumoAppTeardown::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

bool QumoAppTeardown::waitServingEvents(std::chrono::milliseconds limit) {
  if (done()) return true;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  quitWaiting_ = [&loop] { loop.quit(); };
  timer.start(limit);
  // Told before the loop ran: the queued call then ends it at once.
  if (!done()) loop.exec();
  // The lambda refers to the local loop, so a call delivered after a timeout must not find it.
  quitWaiting_ = nullptr;
  // Asks the flag, not what ended the loop: work finishing just as the timer fires still counts.
  return done();
}
