/*
 * Shows an alert through the installed presenter if there is one, and otherwise in a message box
 * that blocks until the user closes it.
 */
#include "QumoAlert.h"

#include <QMessageBox>

namespace {
// Starts empty, which selects the message box.
QumoAlertPresenter& Presenter() {
  static QumoAlertPresenter presenter;
  return presenter;
}
}  // namespace

void QumoShowAlert(QWidget* parent, const QString& message, const QString& informative) {
  if (Presenter()) {
    Presenter()(parent, message, informative);
    return;
  }
  QMessageBox box(QMessageBox::Information, QString(), message, QMessageBox::Ok, parent);
  box.setInformativeText(informative);
  box.exec();
}

void QumoSetAlertPresenter(QumoAlertPresenter presenter) { Presenter() = std::move(presenter); }
