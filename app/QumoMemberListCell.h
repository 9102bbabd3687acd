// A row of the member list: avatar, id, and buttons that mute the member's
// audio and video here. It follows exactly one entry at a time, from
// setUser until it is given another or goes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "QumoUserManager.h"

namespace Ui {
class QumoMemberListCell;
}
class QLabel;
class QToolButton;

class QumoMemberListCell : public QWidget {
 public:
  static constexpr char kIdentifier[] = "QumoMemberListCell";

  explicit QumoMemberListCell(QWidget* parent = nullptr);
  ~QumoMemberListCell() override;

  void setUser(std::shared_ptr<QumoUserConfig> user);
  std::shared_ptr<QumoUserConfig> user() const { return user_; }
  void setUserManager(QumoUserManager* manager) { userManager_ = manager; }
  // Stops following the entry.
  void prepareForReuse();

  void onClickAudioMuteButton();
  void onClickVideoMuteButton();

  QLabel* avatarImageView() const;
  QLabel* userIdLabel() const;
  QToolButton* muteAudioButton() const;
  QToolButton* muteVideoButton() const;

 private:
  void showAudioState();
  void showVideoState();

  std::unique_ptr<Ui::QumoMemberListCell> ui_;
  std::shared_ptr<QumoUserConfig> user_;
  QPointer<QumoUserManager> userManager_;
  QList<QMetaObject::Connection> observations_;
};
