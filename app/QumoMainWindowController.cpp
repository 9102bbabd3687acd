#include "QumoMainWindowController.h"

#include <QCloseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <cmath>

#include "HoverView.h"
#include "QumoAlert.h"
#include "QumoImages.h"
#include "QumoMemberListView.h"
#include "QumoSettingWindowController.h"
#include "QumoUserManager.h"
#include "QumoViewStyle.h"
#include "ui_QumoMainWindowController.h"

namespace {
// The engine's error when somebody in the room already shares a screen.
constexpr int32_t kScreenShareTakenError = -102016;
constexpr char kPureAudioBussInfo[] = R"({"Str_uc_params":{"pure_audio_push_mod":1}})";
constexpr uint64_t kVolumeEvaluationIntervalMs = 300;
constexpr int kVideoListWidth = 200;
constexpr int kVideoListToggleWidth = 18;
}  // namespace

// Callbacks arrive on the GUI thread (the main queue, run by Qt's event
// loop); the window may have closed or gone since they were queued.
class QumoMainWindowDelegate
    : public zomirel::api::QumoImplementing<QumoMainWindowDelegate, zomirel::api::QumoCloudDelegate> {
 public:
  explicit QumoMainWindowDelegate(QumoMainWindowController* window) : window_(window) {}
  void detach() { window_ = nullptr; }

  void onEnterRoom(int64_t result) override {
    if (window_) window_->onEnterRoom(result);
  }
  void onError(int32_t code, const std::string& message, const void*) override {
    if (window_) window_->onError(code, QString::fromStdString(message));
  }
  void onRemoteUserEnterRoom(const std::string& userId) override {
    if (window_) window_->onRemoteUserEnterRoom(QString::fromStdString(userId));
  }
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t) override {
    if (window_) window_->onRemoteUserLeaveRoom(QString::fromStdString(userId));
  }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    if (window_) window_->onUserVideoAvailable(QString::fromStdString(userId), available);
  }
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    if (window_) window_->onUserAudioAvailable(QString::fromStdString(userId), available);
  }
  void onNetworkQuality(std::shared_ptr<const zomirel::api::QumoQualityInfo> local,
                        const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& remote) override {
    if (window_) window_->onNetworkQuality(local, remote);
  }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes,
                         int64_t) override {
    if (window_) window_->onUserVoiceVolume(volumes);
  }
  void onConnectOtherRoom(const std::string& userId, int32_t errCode, const std::string& errMsg) override {
    if (window_) window_->onConnectOtherRoom(QString::fromStdString(userId), errCode, QString::fromStdString(errMsg));
  }
  void onDisconnectOtherRoom(int32_t errCode, const std::string& errMsg) override {
    if (window_) window_->onDisconnectOtherRoom(errCode, QString::fromStdString(errMsg));
  }
  void onScreenCaptureStarted() override { qInfo("onScreenCaptureStarted"); }
  void onScreenCaptureStoped(int32_t reason) override { qInfo("onScreenCaptureStoped: %d", reason); }
  void onDevice(const std::string& deviceId, int64_t type, int64_t state) override {
    qInfo("onDevice:%s type:%lld state:%lld", deviceId.c_str(), static_cast<long long>(type),
          static_cast<long long>(state));
  }

 private:
  QPointer<QumoMainWindowController> window_;
};

QumoMainWindowController::QumoMainWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine,
                                                   std::shared_ptr<zomirel::api::QumoParams> params, int64_t scene,
                                                   bool audioOnly, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::QumoMainWindowController>()),
      engine_(std::move(engine)),
      params_(std::move(params)),
      scene_(scene),
      audioOnly_(audioOnly),
      delegate_(std::make_shared<QumoMainWindowDelegate>(this)) {
  ui_->setupUi(this);
  engine_->setDelegate(delegate_);
  userManager_ = std::make_unique<QumoUserManager>(QString::fromStdString(params_->userId), engine_);
  connect(QumoSettingWindowController::classNotifier(), &QumoSettingNotifier::isAudienceChanged, this,
          [this](bool audience) { roleChanged(audience); });
  setUpWindow();
}

QumoMainWindowController::~QumoMainWindowController() {
  delegate_->detach();
  // The lists stop following the model before it goes.
  ui_->videoListView->observeUserManager(nullptr);
  ui_->memberListView->observeUserManager(nullptr);
}

QAction* QumoMainWindowController::preferencesAction() const { return ui_->actionPreferences; }
std::shared_ptr<zomirel::api::QumoCloudDelegate> QumoMainWindowController::cloudDelegate() const { return delegate_; }
QWidget* QumoMainWindowController::videoLayoutView() const { return ui_->videoLayoutView; }
QumoVideoListView* QumoMainWindowController::videoListView() const { return ui_->videoListView; }
QumoMemberListView* QumoMainWindowController::memberListView() const { return ui_->memberListView; }

void QumoMainWindowController::setUpWindow() {
  updateWindowTitle();
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  QumoFillBackground(ui_->videoArea, QumoConferenceGrey());
  QumoFillBackground(ui_->videoLayoutView, QumoConferenceGrey());
  QumoFillBackground(ui_->functionBar, QumoConferenceGrey());
  for (QToolButton* button :
       {ui_->muteAudioButton, ui_->micDeviceButton, ui_->muteVideoButton, ui_->outputDeviceButton,
        ui_->screenShareButton, ui_->roomPKButton, ui_->beautyButton, ui_->memberButton, ui_->layoutButton,
        ui_->logButton, ui_->closeButton, ui_->audioSettingsButton, ui_->videoSettingsButton}) {
    QumoSetHover(button);
    button->setStyleSheet("QToolButton { color: white; }");
  }
  QumoSetImage(ui_->layoutButton, "main_layout_gallery");

  // The side list chooses the main member before the window lays out: it
  // follows the model first, the window last.
  ui_->videoListView->setDelegate(this);
  ui_->videoListView->observeUserManager(userManager_.get());
  connect(ui_->videoListView, &QumoVideoListView::tableHeightChanged, this, [this] { updateVideoListHeight(); });
  ui_->memberListView->observeUserManager(userManager_.get());
  ui_->memberListView->hide();
  connect(userManager_.get(), &QumoUserManager::userConfigsChanged, this, [this] {
    updateLayoutVideoFrame();
    checkToStopRenderHiddenUser();
  });

  ui_->videoArea->installEventFilter(this);
  toggleVideoList(false);
  ui_->videoListToggleButton->setVisible(false);

  connect(ui_->layoutButton, &QToolButton::clicked, this, [this] { onClickLayoutButton(); });
  connect(ui_->videoListToggleButton, &QToolButton::clicked, this, [this] { onClickVideoListToggleButton(); });
  connect(ui_->memberButton, &QToolButton::toggled, this, [this](bool on) { ui_->memberListView->setVisible(on); });
  connect(ui_->closeButton, &QToolButton::clicked, this, [this] { onClickClose(); });
  setUpShareAndRoomLinks();
  connect(ui_->audioSettingsButton, &QToolButton::clicked, this, [this] {
    if (onAudioSettingsButton) onAudioSettingsButton();
  });
  connect(ui_->videoSettingsButton, &QToolButton::clicked, this, [this] {
    if (onVideoSettingsButton) onVideoSettingsButton();
  });
}

void QumoMainWindowController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  windowDidLoad();
}

void QumoMainWindowController::windowDidLoad() {
  setBeautyEnabled(true);
  setWhitenessLevel(5);
  setRednessLevel(5);
  setBeautyLevel(5);
  enterRoom();
}

void QumoMainWindowController::enterRoom() {
  auto encoder = std::make_shared<zomirel::api::QumoVideoEncParam>();
  encoder->videoResolution = QumoSettingWindowController::resolution();
  encoder->videoFps = QumoSettingWindowController::fps();
  encoder->videoBitrate = QumoSettingWindowController::bitrate();
  encoder->resMode = QumoSettingWindowController::resolutionMode();
  engine_->setVideoEncoderParam(encoder);

  if (QumoSettingWindowController::pushDoubleStream()) {
    auto small = std::make_shared<zomirel::api::QumoVideoEncParam>();
    small->videoResolution = zomirel::api::QumoVideoResolution_160_120;
    small->videoFps = 15;
    small->videoBitrate = 100;
    small->resMode = QumoSettingWindowController::resolutionMode();
    engine_->enableEncSmallVideoStream(true, small);
  } else {
    engine_->enableEncSmallVideoStream(false, nullptr);
  }
  engine_->setPriorRemoteVideoStreamType(QumoSettingWindowController::playSmallStream() ? 1 : 0);

  const QString me = userId();
  userManager_->addUser(me);
  if (audioOnly_) {
    params_->bussInfo = kPureAudioBussInfo;
  } else {
    userManager_->setUserVideoAvailable(me, true);
  }
  userManager_->setUserAudioAvailable(me, true);
  engine_->enterRoom(params_, scene_);
}

void QumoMainWindowController::exitRoom() { engine_->exitRoom(); }

void QumoMainWindowController::roleChanged(bool audience) {
  const QString me = userId();
  userManager_->setUserVideoAvailable(me, !audience);
  userManager_->setUserAudioAvailable(me, !audience);
  engine_->switchRole(audience ? zomirel::api::QumoRoleAudience : zomirel::api::QumoRoleAnchor);
}

// ---- beauty ----

void QumoMainWindowController::applyBeauty(bool enabledChanged) {
  if (enabledChanged && !beautyEnabled_) engine_->setBeautyStyle(beautyStyle_, 0, 0, 0);
  if (beautyEnabled_) engine_->setBeautyStyle(beautyStyle_, beautyLevel_, whitenessLevel_, rednessLevel_);
}

void QumoMainWindowController::setBeautyEnabled(bool enabled) {
  beautyEnabled_ = enabled;
  applyBeauty(true);
}

void QumoMainWindowController::setBeautyStyle(int64_t style) {
  beautyStyle_ = style;
  applyBeauty(false);
}

void QumoMainWindowController::setBeautyLevel(int64_t level) {
  beautyLevel_ = level;
  applyBeauty(false);
}

void QumoMainWindowController::setWhitenessLevel(int64_t level) {
  whitenessLevel_ = level;
  applyBeauty(false);
}

void QumoMainWindowController::setRednessLevel(int64_t level) {
  rednessLevel_ = level;
  applyBeauty(false);
}

// ---- callbacks ----

void QumoMainWindowController::onEnterRoom(int64_t result) {
  enterResult_ = result;
  if (result < 0) {
    qWarning("进房失败: [%lld]", static_cast<long long>(result));
    exitRoom();
    return;
  }
  engine_->enableAudioVolumeEvaluation(kVolumeEvaluationIntervalMs);
  engine_->startSpeedTest(params_->sdkAppId, params_->userId, params_->userSig,
                          [](std::shared_ptr<zomirel::api::QumoSpeedTestResult> result, uint32_t finished,
                             uint32_t total) {
                            qInfo("SpeedTest progress: %u/%u, result: %s", finished, total,
                                  result ? result->description().c_str() : "(null)");
                          });
}

void QumoMainWindowController::onError(int32_t code, const QString& message) {
  if (code == kScreenShareTakenError) {
    screenCaptureInfo_.reset();
    updateWindowTitle();
    QPointer<QumoMainWindowController> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) QumoShowAlert(self, "屏幕分享发起失败", "房间内已经有人发起了屏幕分享");
    });
    return;
  }
  qWarning("didOccurError: %s[%d]", qUtf8Printable(message), code);
  exitRoom();
}

void QumoMainWindowController::onRemoteUserEnterRoom(const QString& userId) { userManager_->addUser(userId); }

void QumoMainWindowController::onRemoteUserLeaveRoom(const QString& userId) {
  // The screen-share viewer of a member who leaves closes before his tile
  // goes; the viewer is not built yet, so there is nothing to close.
  userManager_->removeUser(userId);
}

void QumoMainWindowController::onUserVideoAvailable(const QString& userId, bool available) {
  // A report for nobody in the room changes nothing, not even the mix.
  if (userId.isEmpty() || !userManager_->config(userId)) return;
  userManager_->setUserVideoAvailable(userId, available);
  updateCloudMixtureParams();
}

void QumoMainWindowController::onUserAudioAvailable(const QString& userId, bool available) {
  userManager_->setUserAudioAvailable(userId, available);
}

void QumoMainWindowController::onNetworkQuality(
    const std::shared_ptr<const zomirel::api::QumoQualityInfo>& local,
    const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& remote) {
  if (local) userManager_->setLocalNetQuality(*local);
  userManager_->setRemoteNetQuality(remote);
}

void QumoMainWindowController::onUserVoiceVolume(
    const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes) {
  userManager_->setVolumes(volumes);
}

// ---- layouts ----

void QumoMainWindowController::updateLayoutVideoFrame() {
  if (layoutStyle_ == kGallery) {
    layoutWithGridStyle();
  } else {
    layoutWithPresenterStyle();
  }
  ui_->videoListToggleButton->setVisible(layoutStyle_ == kPresenter);
}

void QumoMainWindowController::layoutWithGridStyle() {
  QList<ZoRenderView*> tiles;
  for (const auto& entry : userManager_->userConfigs()) {
    if (entry->renderView()) tiles.append(entry->renderView());
  }
  const int n = static_cast<int>(tiles.size());
  if (n == 0) return;
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int rows = (n + columns - 1) / columns;
  QWidget* area = ui_->videoLayoutView;
  const double cellWidth = static_cast<double>(area->width()) / columns;
  const double cellHeight = static_cast<double>(area->height()) / rows;
  for (int i = 0; i < n; ++i) {
    ZoRenderView* tile = tiles[i];
    if (tile->parentWidget() != area) tile->setParent(area);
    const int column = i % columns;
    const int row = i / columns;
    const int x = static_cast<int>(std::lround(column * cellWidth));
    const int y = static_cast<int>(std::lround(row * cellHeight));
    tile->setGeometry(x, y, static_cast<int>(std::lround((column + 1) * cellWidth)) - x,
                      static_cast<int>(std::lround((row + 1) * cellHeight)) - y);
    tile->show();
  }
}

void QumoMainWindowController::layoutWithPresenterStyle() {
  const auto main = ui_->videoListView->mainUser();
  if (!main) return;
  QWidget* area = ui_->videoLayoutView;
  ZoRenderView* mainTile = main->renderView();
  // Tiles the gallery left here are the side list's now, or out of sight.
  for (ZoRenderView* tile : area->findChildren<ZoRenderView*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (tile != mainTile) tile->hide();
  }
  if (mainTile) {
    if (mainTile->parentWidget() != area) mainTile->setParent(area);
    mainTile->setGeometry(area->rect());
    mainTile->show();
  }
  ui_->videoListView->reloadData();
}

void QumoMainWindowController::toggleVideoList(bool show) {
  videoListShown_ = show;
  ui_->videoListView->setVisible(show);
  ui_->videoListToggleButton->setChecked(show);
  ui_->videoListToggleButton->setArrowType(show ? Qt::RightArrow : Qt::LeftArrow);
  placeVideoArea();
}

void QumoMainWindowController::updateVideoListHeight() { placeVideoArea(); }

void QumoMainWindowController::placeVideoArea() {
  QWidget* area = ui_->videoArea;
  ui_->videoLayoutView->setGeometry(area->rect());
  const int height = static_cast<int>(std::min(ui_->videoListView->tableHeight(), static_cast<double>(area->height())));
  const int listX = area->width() - kVideoListWidth;
  ui_->videoListView->setGeometry(listX, 0, kVideoListWidth, height);
  ui_->videoListView->raise();
  const int toggleX = (videoListShown_ ? listX : area->width()) - kVideoListToggleWidth;
  ui_->videoListToggleButton->setGeometry(toggleX, (area->height() - 48) / 2, kVideoListToggleWidth, 48);
  ui_->videoListToggleButton->raise();
}

void QumoMainWindowController::checkToStopRenderHiddenUser() {
  if (layoutStyle_ == kGallery || videoListShown_) {
    userManager_->recoverAllRenderViews();
    return;
  }
  if (const auto main = ui_->videoListView->mainUser()) userManager_->hideRenderViewExceptUser(main->userId());
}

void QumoMainWindowController::onClickLayoutButton() {
  layoutStyle_ = layoutStyle_ == kGallery ? kPresenter : kGallery;
  QumoSetImage(ui_->layoutButton, layoutStyle_ == kGallery ? "main_layout_gallery" : "main_layout_presenter");
  ui_->layoutButton->setText(layoutStyle_ == kGallery ? "画廊视图" : "演讲视图");
  toggleVideoList(layoutStyle_ == kPresenter);
  updateLayoutVideoFrame();
  checkToStopRenderHiddenUser();
}

void QumoMainWindowController::onClickVideoListToggleButton() {
  toggleVideoList(ui_->videoListToggleButton->isChecked());
  // Cells take the other members' tiles only while the list shows.
  if (layoutStyle_ == kPresenter) layoutWithPresenterStyle();
  checkToStopRenderHiddenUser();
}

void QumoMainWindowController::videoListView(QumoVideoListView*, const std::shared_ptr<QumoUserConfig>&) {
  layoutWithPresenterStyle();
  // The side list may choose while the gallery shows: the gallery stays.
  if (layoutStyle_ == kGallery) layoutWithGridStyle();
  checkToStopRenderHiddenUser();
}

// ---- window ----

bool QumoMainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->videoArea && event->type() == QEvent::Resize) {
    placeVideoArea();
    updateLayoutVideoFrame();
  }
  return QMainWindow::eventFilter(watched, event);
}

void QumoMainWindowController::onClickClose() {
  close();
  engine_.reset();
}

void QumoMainWindowController::closeEvent(QCloseEvent* event) {
  delegate_->detach();
  if (loaded_ && engine_) {
    engine_->exitRoom();
    engine_->stopLocalPreview();
  }
  QMainWindow::closeEvent(event);
}
