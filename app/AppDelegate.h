// The application delegate: makes the application controller, starts it
// once the event loop runs, and answers the Preferences… menu item. Closing
// the login window with no conference open quits the program.
#pragma once

#include <QObject>
#include <memory>

class QumoApp;

class AppDelegate : public QObject {
 public:
  AppDelegate();
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void onPreference();
  QumoApp* qumoApp() const { return qumoApp_.get(); }

 private:
  std::unique_ptr<QumoApp> qumoApp_;
};
