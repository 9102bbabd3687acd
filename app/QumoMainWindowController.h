// The conference window: enters the room the first time it is shown, turns
// the engine's callbacks into changes of the member model, and lays the
// members' tiles out as a gallery grid or as a presenter view with one large
// tile and a side list of the others. Closing it leaves the room.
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
class QumoConnectRoomModel;
class QumoConnectRoomWindow;
class QumoMainWindowDelegate;
class QumoMemberListView;
class QumoUserManager;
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

  // ---- local screen share through the source picker; cross-room link and
  // cloud mix ----
  void onClickScreenCapture();
  ZoCaptureSourceWindowController* captureSourceWindowController() const;
  const std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo>& screenCaptureInfo() const {
    return screenCaptureInfo_;
  }
  void updateWindowTitle();
  // The member whose screen share the viewer shows; empty when none.
  QString presentingScreenCaptureUid() const { return presentingScreenCaptureUid_; }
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

 private:
  friend class QumoMainWindowDelegate;
  void setUpWindow();
  void windowDidLoad();
  void placeVideoArea();
  void applyBeauty(bool enabledChanged);
  void setUpShareAndRoomLinks();
  void onSelectCaptureSource(std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo> source);
  void onConnectOtherRoom(const QString& userId, int32_t code, const QString& message);
  void onDisconnectOtherRoom(int32_t code, const QString& message);
  void presentError(int32_t code, const QString& message);

  void onEnterRoom(int64_t result);
  void onError(int32_t code, const QString& message);
  void onRemoteUserEnterRoom(const QString& userId);
  void onRemoteUserLeaveRoom(const QString& userId);
  void onUserVideoAvailable(const QString& userId, bool available);
  void onUserAudioAvailable(const QString& userId, bool available);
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
  QPointer<ZoCaptureSourceWindowController> captureSourceWindowController_;
  std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo> screenCaptureInfo_;
  QString presentingScreenCaptureUid_;
  QumoConnectRoomModel* connectRoom_ = nullptr;
  QumoConnectRoomWindow* connectRoomWindow_ = nullptr;
  std::shared_ptr<QumoMainWindowDelegate> delegate_;
};
