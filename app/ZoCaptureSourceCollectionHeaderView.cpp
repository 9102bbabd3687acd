/*
 * Shows one bold label, inset 8 at the sides and 4 above. It starts without text, which the owner
 * sets through textField().
 */
#include "ZoCaptureSourceCollectionHeaderView.h"

#include <QHBoxLayout>
#include <QLabel>

ZoCaptureSourceCollectionHeaderView::ZoCaptureSourceCollectionHeaderView(QWidget* parent)
    : QWidget(parent), textField_(new QLabel(this)) {
  setObjectName("ZoCaptureSourceCollectionHeaderView");
  QFont font = textField_->font();
  font.setBold(true);
  textField_->setFont(font);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 0);
  layout->addWidget(textField_);
}
