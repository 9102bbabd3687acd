// The conference window: enters the room the first time it is shown, turns
// the engine's callbacks into changes of the member model, and lays the
// members' tiles out as a gallery grid or as a presenter view with one large
// tile and a side list of the others. Closing it leaves the room.
//
// Its toolbar mutes the local user and all remote members, opens the device
// menus and the beauty panel, shows the member list and starts a local
// screen share through the source picker; a remote member's share shows in
// a viewer window. The title names the room and who shares a screen.
//
// The engine's callbacks reach it through a shared bridge that points at it
// weakly and is cut when the window closes: a late report goes nowhere.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "QumoVideoListView.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"

namespace Ui {
class QumoMainWindowController;
}
class QumoBeautyPanel;
class QumoConnectRoomModel;
class QumoConnectRoomWindow;
class QumoDeviceMenus;
class QumoMainWindowDelegate;
class QumoMemberListView;
class QumoScreenShareViewer;
class QumoUserManager;
class QToolButton;
class ZoCaptureSourceWindowController;

class QumoMainWindowController : public QMainWindow, public QumoVideoListViewDelegate {
 public:
  enum LayoutStyle : unsigned { kGallery = 0, kPresenter = 1 };

  QumoMainWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine,
                           std::shared_ptr<zomirel::api::QumoParams> params, int64_t scene, bool audioOnly,
                           QWidget* parent = nullptr);
  ~QumoMainWindowController() override;

  std::function<void()> onAudioSettingsButton;
  std::function<void()> onVideoSettingsButton;

  QAction* preferencesAction() const;
  // The entry's result once the engine has answered.
  std::optional<int64_t> enterResult() const { return enterResult_; }
  uint32_t roomID() const { return params_->roomId; }
  QString userId() const { return QString::fromStdString(params_->userId); }
  std::shared_ptr<const zomirel::api::QumoParams> currentUserParam() const { return params_; }
  // What the engine calls; the window's own delegate.
  std::shared_ptr<zomirel::api::QumoCloudDelegate> cloudDelegate() const;

  QumoUserManager* userManager() const { return userManager_.get(); }
  Ui::QumoMainWindowController* ui() const { return ui_.get(); }
  QWidget* videoLayoutView() const;
  QumoVideoListView* videoListView() const;
  QumoMemberListView* memberListView() const;

  void enterRoom();
  void exitRoom();
  void roleChanged(bool audience);

  unsigned layoutStyle() const { return layoutStyle_; }
  void updateLayoutVideoFrame();
  void layoutWithGridStyle();
  void layoutWithPresenterStyle();
  void toggleVideoList(bool show);
  bool videoListShown() const { return videoListShown_; }
  void updateVideoListHeight();
  void checkToStopRenderHiddenUser();
  void onClickLayoutButton();
  void onClickVideoListToggleButton();
  void onClickClose();
  void videoListView(QumoVideoListView* list, const std::shared_ptr<QumoUserConfig>& user) override;

  bool beautyEnabled() const { return beautyEnabled_; }
  void setBeautyEnabled(bool enabled);
  void setBeautyStyle(int64_t style);
  void setBeautyLevel(int64_t level);
  void setWhitenessLevel(int64_t level);
  void setRednessLevel(int64_t level);
  int64_t beautyStyle() const { return beautyStyle_; }
  int64_t beautyLevel() const { return beautyLevel_; }
  int64_t whitenessLevel() const { return whitenessLevel_; }
  int64_t rednessLevel() const { return rednessLevel_; }

  // ---- toolbar ----
  QumoDeviceMenus* deviceMenus() const { return deviceMenus_; }
  QumoScreenShareViewer* screenShareViewer() const { return screenShareViewer_; }
  QumoBeautyPanel* beautyPanel() const { return beautyPanel_; }
  // The title bar's button that brings the viewer forward.
  QToolButton* titleBarAccessoryButton() const { return titleBarAccessoryButton_; }
  void onClickAudioMute();
  void onClickVideoMute();
  void onClickMemberButton();
  void onClickLog();
  void onClickBeauty();
  void onClickMuteAllVideoButton();
  void onClickMuteAllAudioButton();
  void onClickPlayScreenShare();

  // ---- screen sharing ----
  // The source the local user shares; none when not sharing.
  const std::optional<zomirel::api::QumoScreenCaptureSourceInfo>& screenCaptureInfo() const {
    return screenCaptureInfo_;
  }
  // Empty when no remote share is shown.
  QString presentingScreenCaptureUid() const;
  // The source picker's answer: the source chosen, or none when the user
  // cancelled. A running share stops in every case; a chosen screen or
  // window is shared in the big stream when `usesBigStream`, else in the sub
  // stream.
  void onSelectScreenCaptureSource(const std::optional<zomirel::api::QumoScreenCaptureSourceInfo>& source,
                                   bool usesBigStream);
  void updateWindowTitle();

  // ---- source picker; cross-room link and cloud mix ----
  // Opens a new picker over the window in place of the last one; its choice
  // goes to onSelectScreenCaptureSource and closes it.
  void onClickScreenCapture();
  ZoCaptureSourceWindowController* captureSourceWindowController() const;
  QumoConnectRoomModel* connectRoomModel() const { return connectRoom_; }
  QumoConnectRoomWindow* connectRoomWindow() const { return connectRoomWindow_; }
  void onConnectAnotherRoom();
  void onConfirmConnectRoom();
  void onCloseConnectRoom();
  void onStopConnectRoom();
  void updateCloudMixtureParams();
  void stopCloudMixTranscoding();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A click in the window outside its controls closes the device menus.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  friend class QumoMainWindowDelegate;
  void setUpWindow();
  void setUpToolbar();
  void windowDidLoad();
  void placeVideoArea();
  void applyBeauty(bool enabledChanged);
  void setUpShareAndRoomLinks();
  void onPickCaptureSource(const std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo>& source);
  void onConnectOtherRoom(const QString& userId, int32_t code, const QString& message);
  void onDisconnectOtherRoom(int32_t code, const QString& message);
  void presentError(int32_t code, const QString& message);

  void onEnterRoom(int64_t result);
  void onError(int32_t code, const QString& message);
  void onRemoteUserEnterRoom(const QString& userId);
  void onRemoteUserLeaveRoom(const QString& userId);
  void onUserVideoAvailable(const QString& userId, bool available);
  void onUserAudioAvailable(const QString& userId, bool available);
  void onUserSubStreamAvailable(const QString& userId, bool available);
  void onFirstVideoFrame(const QString& userId, int64_t streamType, int32_t width, int32_t height);
  void onNetworkQuality(const std::shared_ptr<const zomirel::api::QumoQualityInfo>& local,
                        const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& remote);
  void onUserVoiceVolume(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes);

  std::unique_ptr<Ui::QumoMainWindowController> ui_;
  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  std::shared_ptr<zomirel::api::QumoParams> params_;
  int64_t scene_;
  bool audioOnly_;
  std::unique_ptr<QumoUserManager> userManager_;
  unsigned layoutStyle_ = kGallery;
  bool videoListShown_ = false;
  bool loaded_ = false;
  std::optional<int64_t> enterResult_;
  bool beautyEnabled_ = false;
  int64_t beautyStyle_ = 0;
  int64_t beautyLevel_ = 0;
  int64_t whitenessLevel_ = 0;
  int64_t rednessLevel_ = 0;
  std::optional<zomirel::api::QumoScreenCaptureSourceInfo> screenCaptureInfo_;
  QumoDeviceMenus* deviceMenus_ = nullptr;
  QToolButton* titleBarAccessoryButton_ = nullptr;
  QumoScreenShareViewer* screenShareViewer_ = nullptr;
  QumoBeautyPanel* beautyPanel_ = nullptr;
  QPointer<ZoCaptureSourceWindowController> captureSourceWindowController_;
  QumoConnectRoomModel* connectRoom_ = nullptr;
  QumoConnectRoomWindow* connectRoomWindow_ = nullptr;
  std::shared_ptr<QumoMainWindowDelegate> delegate_;
};
