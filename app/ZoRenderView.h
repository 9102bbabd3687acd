// A member's video tile: the surface the engine draws the member's video on
// (`contentView`), with the member's name, an avatar while there is no
// video, microphone and network icons, an upright volume meter and five
// buttons. Rotation, stream type and fill mode go straight to the engine;
// the two mute buttons go through the member model, which keeps the flags
// and pushes them back through the setters.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "qumo/QumoCloud.h"

namespace Ui {
class ZoRenderView;
}
class QLabel;
class QProgressBar;
class QToolButton;
class QumoUserManager;

class ZoRenderView : public QWidget {
  Q_OBJECT

 public:
  // A tile for `userId` whose buttons talk to `engine`.
  static ZoRenderView* renderViewWithUserId(const QString& userId, bool isMe,
                                            std::shared_ptr<zomirel::api::QumoCloud> engine);
  ~ZoRenderView() override;

  QString userId() const { return userId_; }
  bool isMe() const { return isMe_; }
  int64_t rotation() const { return rotation_; }
  QumoUserManager* userManager() const { return userManager_; }
  void setUserManager(QumoUserManager* manager) { userManager_ = manager; }

  // The engine's render target for this member.
  QWidget* contentView() const { return contentView_; }
  std::shared_ptr<zomirel::platform::View> renderTarget() const;

  void setIsMe(bool isMe);
  void setVolumeHidden(bool hidden);
  // 0 to 1.
  void setVolume(double volume);
  double volume() const { return volume_; }
  void setSignal(int64_t quality);
  // Also asks the engine for that stream of the member.
  void setPlaysSmallStream(bool small);
  void setVideoOn(bool on);
  void setAudioOn(bool on);
  void setVideoMuted(bool muted);
  void setAudioMuted(bool muted);

  void onClickRotateButton();
  void onToggleStreamButton();
  void onClickMuteVideoButton();
  void onClickMuteAudioButton();
  void onClickToggleFillModeButton();

  QWidget* userInfoView() const;
  QLabel* nameLabel() const;
  QLabel* avatarView() const;
  QLabel* audioStateView() const;
  QLabel* signalView() const;
  QProgressBar* volumeView() const;
  QWidget* functionBar() const;
  QToolButton* rotateButton() const;
  QToolButton* streamButton() const;
  QToolButton* muteVideoButton() const;
  QToolButton* muteAudioButton() const;
  QToolButton* toggleFillModeButton() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZoRenderView(const QString& userId, bool isMe, std::shared_ptr<zomirel::api::QumoCloud> engine);
  void setUpAppearance();
  void placeSubviews();

  std::unique_ptr<Ui::ZoRenderView> ui_;
  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  QString userId_;
  bool isMe_ = false;
  int64_t rotation_ = 0;
  double volume_ = 0;
  QPointer<QumoUserManager> userManager_;
  QWidget* contentView_ = nullptr;
};
