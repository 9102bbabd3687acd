/*
 * Builds the connect sheet and ties it to the model: typed text goes straight into the model's
 * setters, and `changed` comes back through `followModel` to set the buttons. Clicks on connect
 * and stop only run the owner's callbacks, so the pending flag changes elsewhere. The model is a
 * plain pointer that the sheet does not own.
 */
#include "QumoConnectRoomWindow.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "QumoConnectRoomModel.h"

QumoConnectRoomWindow::QumoConnectRoomWindow(QumoConnectRoomModel* model, QWidget* parent)
    : QDialog(parent),
      model_(model),
      roomIdField_(new QLineEdit(this)),
      userIdField_(new QLineEdit(this)),
      connectButton_(new QPushButton("连接", this)),
      stopButton_(new QPushButton("断开", this)),
      closeButton_(new QPushButton("关闭", this)) {
  setWindowTitle("跨房连麦");
  setWindowModality(Qt::WindowModal);
  roomIdField_->setPlaceholderText("房间号");
  userIdField_->setPlaceholderText("用户名");
  // Return in a field must not press a button that may be disabled.
  for (QPushButton* button : {connectButton_, stopButton_, closeButton_}) button->setAutoDefault(false);

  auto* fields = new QFormLayout;
  fields->addRow("房间号", roomIdField_);
  fields->addRow("用户名", userIdField_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(stopButton_);
  buttons->addStretch();
  buttons->addWidget(closeButton_);
  buttons->addWidget(connectButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);

  // The fields are filled before their signals are connected, so restoring earlier text does not
  // write to the model.
  roomIdField_->setText(model_->connectRoomId());
  userIdField_->setText(model_->connectUserId());
  connect(roomIdField_, &QLineEdit::textChanged, model_, &QumoConnectRoomModel::setConnectRoomId);
  connect(userIdField_, &QLineEdit::textChanged, model_, &QumoConnectRoomModel::setConnectUserId);
  connect(model_, &QumoConnectRoomModel::changed, this, [this] { followModel(); });
  connect(connectButton_, &QPushButton::clicked, this, [this] {
    // The callback is looked up at click time, so it may be assigned after construction; an empty
    // one is ignored.
    if (onConfirm) onConfirm();
  });
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    if (onStop) onStop();
  });
  connect(closeButton_, &QPushButton::clicked, this, [this] { reject(); });
  // No `changed` has reached the sheet yet, so the first button states must be fetched here.
  followModel();
}

void QumoConnectRoomWindow::followModel() {
  connectButton_->setEnabled(model_->canConnectRoom());
  stopButton_->setEnabled(model_->canStopConnectRoom());
}
