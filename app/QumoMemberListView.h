// The member list: every member, the local user included, under a header
// that counts them ("成员(%@人)"), each row with buttons that mute his audio
// and video here. It follows the member model's `userConfigs`. Below the
// rows, two buttons for the conference window: mute every remote member's
// video, and audio.
#pragma once

#include <QPointer>
#include <QWidget>

#include "QumoUserManager.h"

class QLabel;
class QTableWidget;
class QToolButton;
class QumoMemberListCell;

class QumoMemberListView : public QWidget {
 public:
  static constexpr int kRowHeight = 48;

  explicit QumoMemberListView(QWidget* parent = nullptr);
  ~QumoMemberListView() override;

  void observeUserManager(QumoUserManager* manager);
  const QumoUserManager::ConfigList& userList() const { return userList_; }

  QLabel* userCountLabel() const { return userCountLabel_; }
  QWidget* headerView() const { return headerView_; }
  QTableWidget* userTableView() const { return userTableView_; }
  QumoMemberListCell* cellAt(int row) const;
  QToolButton* muteAllVideoButton() const { return muteAllVideoButton_; }
  QToolButton* muteAllAudioButton() const { return muteAllAudioButton_; }

 private:
  void setupHeaderView();
  void onUserConfigsChanged();

  QWidget* headerView_;
  QLabel* userCountLabel_ = nullptr;
  QTableWidget* userTableView_;
  QToolButton* muteAllVideoButton_;
  QToolButton* muteAllAudioButton_;
  QPointer<QumoUserManager> userManager_;
  QumoUserManager::ConfigList userList_;
  QMetaObject::Connection observation_;
};
