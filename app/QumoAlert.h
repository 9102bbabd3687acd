// The demo's modal alerts: a message, an optional informative text and the
// default button. Tests install a presenter that records instead of
// blocking on a modal loop.
#pragma once

#include <QString>
#include <functional>

class QWidget;

using QumoAlertPresenter = std::function<void(QWidget* parent, const QString& message, const QString& informative)>;

void QumoShowAlert(QWidget* parent, const QString& message, const QString& informative = QString());
// Null puts the modal message box back.
void QumoSetAlertPresenter(QumoAlertPresenter presenter);
