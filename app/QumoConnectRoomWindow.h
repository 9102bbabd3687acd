// The sheet that links the conference with a member of another room: a room
// id and a user id, a connect button enabled only while both are filled and no
// request is pending, a stop button enabled while one is, and a close button.
// It edits the conference's QumoConnectRoomModel; the buttons call the
// conference back. Window-modal over the conference window.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;
class QumoConnectRoomModel;

class QumoConnectRoomWindow : public QDialog {
 public:
  QumoConnectRoomWindow(QumoConnectRoomModel* model, QWidget* parent);

  std::function<void()> onConfirm;
  std::function<void()> onStop;

  QLineEdit* roomIdField() const { return roomIdField_; }
  QLineEdit* userIdField() const { return userIdField_; }
  QPushButton* connectButton() const { return connectButton_; }
  QPushButton* stopButton() const { return stopButton_; }
  QPushButton* closeButton() const { return closeButton_; }

 private:
  void followModel();

  QumoConnectRoomModel* model_;
  QLineEdit* roomIdField_;
  QLineEdit* userIdField_;
  QPushButton* connectButton_;
  QPushButton* stopButton_;
  QPushButton* closeButton_;
};
