/*
 * Shows either a member's tile over the whole cell or his avatar and name. The tile is not held in
 * a field but looked up among the child widgets, so one that moves to another parent stops being
 * the cell's at once.
 */
#include "QumoVideoCell.h"

#include <QMouseEvent>

#include "QumoImages.h"
#include "QumoViewStyle.h"
#include "ZoRenderView.h"
#include "ui_QumoVideoCell.h"

QumoVideoCell::QumoVideoCell(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::QumoVideoCell>()) {
  ui_->setupUi(this);
  setObjectName(kIdentifier);
  QumoFillBackground(this, QumoConferenceGrey());
  ui_->avatarView->setStyleSheet("border: 1px solid white;");
}

QumoVideoCell::~QumoVideoCell() = default;

void QumoVideoCell::configWithUserId(const QString& userId, ZoRenderView* renderView) {
  ui_->userView->setHidden(renderView != nullptr);
  if (ZoRenderView* old = subRenderView(); old && old != renderView) {
    old->hide();
    // Moved to the cell's own parent, so the old tile does not die with this cell.
    old->setParent(parentWidget());
  }
  if (renderView) {
    if (renderView->parentWidget() != this) renderView->setParent(this);
    renderView->setGeometry(rect());
    // Qt hides a widget when its parent changes, so this must come after setParent.
    renderView->show();
    return;
  }
  ui_->userNameLabel->setText(userId);
  QumoSetImage(ui_->avatarView, QumoAvatarName(userId));
}

ZoRenderView* QumoVideoCell::subRenderView() const {
  for (QObject* child : children()) {
    if (auto* tile = qobject_cast<ZoRenderView*>(child)) return tile;
  }
  return nullptr;
}

QWidget* QumoVideoCell::userView() const { return ui_->userView; }
QLabel* QumoVideoCell::avatarView() const { return ui_->avatarView; }
QLabel* QumoVideoCell::userNameLabel() const { return ui_->userNameLabel; }

void QumoVideoCell::mousePressEvent(QMouseEvent* event) {
  if (onClicked) onClicked();
  // Keeps the press from going on to the widget behind the cell.
  event->accept();
}

void QumoVideoCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (ZoRenderView* tile = subRenderView()) tile->setGeometry(rect());
}
