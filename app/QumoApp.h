// The application controller: takes the shared engine, owns the login, the
// conference and the settings windows and moves the user between them.
// Login shown → (login) → conference shown → (its window closes) → login
// shown. Closing the login window with no conference open runs `onQuit`.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qumo/QumoCloud.h"

class QumoMainWindowController;
class QumoNewWindowController;
class QumoSettingEngine;
class QumoSettingWindowController;

class QumoApp : public QObject {
 public:
  // `settingEngine` null: the settings window works on the shared engine.
  explicit QumoApp(std::shared_ptr<QumoSettingEngine> settingEngine = nullptr);
  ~QumoApp() override;

  void start();
  void awake();
  void showPreference();
  void showPreferenceWithTabIndex(unsigned tabIndex);
  void enterRoom(std::shared_ptr<zomirel::api::QumoParams> params, bool audioOnly);

  std::function<void()> onQuit;

  const std::shared_ptr<zomirel::api::QumoCloud>& engine() const { return engine_; }
  const std::optional<QString>& roomID() const { return roomID_; }
  const std::optional<QString>& userID() const { return userID_; }
  QumoSettingWindowController* settingsWindowController() const { return settingsWindowController_.get(); }
  QumoMainWindowController* mainWindowController() const { return mainWindowController_.get(); }
  QumoNewWindowController* loginWindowController() const { return loginWindowController_.get(); }

 protected:
  // Watches every window's close, as the platform's will-close notification.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onWindowWillClose(QObject* window);

  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  std::shared_ptr<QumoSettingEngine> settingEngine_;
  std::optional<QString> roomID_;
  std::optional<QString> userID_;
  std::unique_ptr<QumoSettingWindowController> settingsWindowController_;
  std::unique_ptr<QumoMainWindowController> mainWindowController_;
  std::unique_ptr<QumoNewWindowController> loginWindowController_;
};

// The end of the program's engine without blocking the GUI thread: `work`
// (the shared engine's destruction) runs on a thread of its own,
// "QumoAppTeardown", while the GUI thread goes on serving its events, which
// the engine's last callbacks and views may still need. Joined when this
// goes.
class QumoAppTeardown {
 public:
  // Longer than the engine's own bounded wait for its end (a minute, for a
  // frame still drawn while the GL driver compiles its shaders on a busy
  // machine); a teardown still running after it is given up on.
  static constexpr std::chrono::seconds kLimit{75};

  explicit QumoAppTeardown(std::function<void()> work);
  ~QumoAppTeardown();
  QumoAppTeardown(const QumoAppTeardown&) = delete;
  QumoAppTeardown& operator=(const QumoAppTeardown&) = delete;

  // Serves the GUI thread's events until the work returned (true) or
  // `limit` passed (false: the work still runs, and joining it would block;
  // the caller ends the process instead).
  bool waitServingEvents(std::chrono::milliseconds limit = kLimit);
  bool done() const;

 private:
  std::unique_ptr<QObject> receiver_;  // on the GUI thread: where "done" is told
  std::function<void()> quitWaiting_;
  mutable std::mutex mutex_;
  bool done_ = false;
  std::thread thread_;
};
