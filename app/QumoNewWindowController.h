// The login window: a room number and a user id become room parameters with
// a test user token, handed to `onLogin`. The room field is cleaned on every
// edit (a positive integer or nothing) and its text kept under
// "login_roomID" in the demo's user defaults.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>

#include "qumo/QumoCloudDef.h"

namespace Ui {
class QumoNewWindowController;
}
class QLineEdit;

class QumoNewWindowController : public QMainWindow {
 public:
  explicit QumoNewWindowController(QWidget* parent = nullptr);
  ~QumoNewWindowController() override;

  QLineEdit* roomidField() const;
  QLineEdit* useridField() const;
  bool audioOnly() const;
  QAction* preferencesAction() const;

  std::function<void(std::shared_ptr<zomirel::api::QumoParams>)> onLogin;

  // The login button: checks the fields (an alert for each failure) and logs in.
  void enter();
  // Builds the parameters and hands them to onLogin.
  void loginWithAppID(uint32_t appId, const QString& roomID, const QString& userID);

  // The platform's reading of an integer from text: leading white space, an
  // optional sign, the digits up to the first other character (none: 0),
  // saturating at the 64-bit bounds.
  static int64_t integerValue(const QString& text);

 private:
  void controlTextDidChange();

  std::unique_ptr<Ui::QumoNewWindowController> ui_;
};
