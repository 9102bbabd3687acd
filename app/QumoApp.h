// The application controller: takes the shared engine, owns the login, the
// conference and the settings windows and moves the user between them.
// Login shown → (login) → conference shown → (its window closes) → login
// shown. Closing the login window with no conference open runs `onQuit`.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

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
