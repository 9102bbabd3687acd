/*
 * Runs one conference window from its first show to its close. The constructor wires up the
 * toolbar, the two member lists and the engine's delegate; the first showEvent sends the encoder
 * settings and enters the room. From then on engine reports pass through QumoMainWindowDelegate to
 * handlers that mostly change the QumoUserManager, whose userConfigsChanged signal makes the
 * window lay out its tiles again; the mute buttons go through the same model. layoutStyle_ and
 * videoListShown_ together decide where tiles go and which members keep rendering. closeEvent cuts
 * the delegate before it leaves the room.
 */
#include "QumoMainWindowController.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <cmath>

#include "HoverView.h"
#include "QumoAlert.h"
#include "QumoBeautyPanel.h"
#include "QumoConferenceTitle.h"
#include "QumoDeviceMenus.h"
#include "QumoImages.h"
#include "QumoMemberListView.h"
#include "QumoScreenShareViewer.h"
#include "QumoSettingWindowController.h"
#include "QumoUserManager.h"
#include "QumoViewStyle.h"
#include "ui_QumoMainWindowController.h"

namespace {
// The engine's error when somebody in the room already shares a screen.
constexpr int32_t kScreenShareTakenError = -102016;
// Copied into params_->bussInfo by enterRoom() for an audio-only conference, so it has to be set
// before the engine gets the parameters.
constexpr char kPureAudioBussInfo[] = R"({"Str_uc_params":{"pure_audio_push_mod":1}})";
constexpr uint64_t kVolumeEvaluationIntervalMs = 300;
constexpr int kVideoListWidth = 200;
// The toggle is a strip on the left edge of the side list, or on the right edge of the area while
// the list is hidden; placeVideoArea() does the sums.
constexpr int kVideoListToggleWidth = 18;
}  // namespace

// Callbacks arrive on the GUI thread (the main queue, run by Qt's event
// loop); the window may have closed or gone since they were queued.
class QumoMainWindowDelegate
    : public zomirel::api::QumoImplementing<QumoMainWindowDelegate, zomirel::api::QumoCloudDelegate> {
 public:
  explicit QumoMainWindowDelegate(QumoMainWindowController* window) : window_(window) {}
  // Needed besides the weak pointer: a closed window may still exist, and a QPointer clears itself
  // only when the object is destroyed.
  void detach() { window_ = nullptr; }

  // This and the forwarding overrides below share one pattern: test window_, turn std::string into
  // QString (read as UTF-8), and call the private handler of the same name, which the friend
  // declaration in the header allows. A new override needs the same test, since the engine can
  // hold this object longer than the window lives.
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
  void onUserSubStreamAvailable(const std::string& userId, bool available) override {
    if (window_) window_->onUserSubStreamAvailable(QString::fromStdString(userId), available);
  }
  void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width, int32_t height) override {
    if (window_) window_->onFirstVideoFrame(QString::fromStdString(userId), streamType, width, height);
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
  // The capture and device reports are only logged; the title follows screenCaptureInfo_, which
  // these do not touch.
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
  // From here on use the members: the arguments engine and params were moved from in the
  // initialiser list and are empty.
  engine_->setDelegate(delegate_);
  // Must exist before setUpWindow(), which hands it to both lists and connects to its signal.
  userManager_ = std::make_unique<QumoUserManager>(QString::fromStdString(params_->userId), engine_);
  // The notifier is shared by the class and does not belong to this window; passing this as the
  // context makes Qt drop the connection when the window is destroyed.
  connect(QumoSettingWindowController::classNotifier(), &QumoSettingNotifier::isAudienceChanged, this,
          [this](bool audience) { roleChanged(audience); });
  setUpWindow();
}

// Detaches here too, for a window destroyed without being closed. Members such as userManager_ are
// destroyed right after this body, while the child widgets live on until the QWidget base
// destructor runs. Without the two nullptr calls the lists would, in between, still be following a
// model that is gone.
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
  // Calls the title function directly because updateWindowTitle() asks screenShareViewer_ who is
  // presenting, and setUpToolbar() has not created the viewer yet.
  setWindowTitle(QumoConferenceTitle(params_->roomId, QString(), std::nullopt));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  QumoFillBackground(ui_->videoArea, QumoConferenceGrey());
  QumoFillBackground(ui_->videoLayoutView, QumoConferenceGrey());
  QumoFillBackground(ui_->functionBar, QumoConferenceGrey());
  for (QToolButton* button :
       {ui_->muteAudioButton, ui_->micDeviceButton, ui_->muteVideoButton, ui_->outputDeviceButton,
        ui_->screenShareButton, ui_->roomPKButton, ui_->beautyButton, ui_->memberButton, ui_->layoutButton,
        ui_->logButton, ui_->closeButton}) {
    QumoSetHover(button);
    button->setStyleSheet("QToolButton { color: white; }");
  }
  // Matches the initial layoutStyle_, kGallery; onClickLayoutButton() changes both together.
  QumoSetImage(ui_->layoutButton, "main_layout_gallery");

  // The side list chooses the main member before the window lays out: it
  // follows the model first, the window last.
  ui_->videoListView->setDelegate(this);
  ui_->videoListView->observeUserManager(userManager_.get());
  connect(ui_->videoListView, &QumoVideoListView::tableHeightChanged, this, [this] { updateVideoListHeight(); });
  ui_->memberListView->observeUserManager(userManager_.get());
  ui_->memberListView->hide();
  // Each change of the model lays the tiles out first and then decides who is rendered, because
  // the second step depends on the main member and on the list being shown.
  connect(userManager_.get(), &QumoUserManager::userConfigsChanged, this, [this] {
    updateLayoutVideoFrame();
    checkToStopRenderHiddenUser();
  });

  // The tiles are placed by hand, not by a Qt layout, so the window has to watch this widget's
  // resizes; see eventFilter().
  ui_->videoArea->installEventFilter(this);
  // The gallery has no side list. The toggle is hidden separately, as toggleVideoList() sets only
  // its arrow, checked state and place.
  toggleVideoList(false);
  ui_->videoListToggleButton->setVisible(false);

  connect(ui_->layoutButton, &QToolButton::clicked, this, [this] { onClickLayoutButton(); });
  connect(ui_->videoListToggleButton, &QToolButton::clicked, this, [this] { onClickVideoListToggleButton(); });
  connect(ui_->closeButton, &QToolButton::clicked, this, [this] { onClickClose(); });
  // Creates the menus, the viewer and the beauty panel, which the mouse, close and show handlers
  // use without a null test.
  setUpToolbar();
  setUpShareAndRoomLinks();
}

void QumoMainWindowController::setUpToolbar() {
  deviceMenus_ = new QumoDeviceMenus(engine_, ui_->centralwidget, ui_->functionBar, ui_->micDeviceButton,
                                     ui_->outputDeviceButton);
  // The shell sets the window's hooks after construction: read them when
  // a settings row is clicked.
  deviceMenus_->onAudioSettingsButton = [this] {
    if (onAudioSettingsButton) onAudioSettingsButton();
  };
  deviceMenus_->onVideoSettingsButton = [this] {
    if (onVideoSettingsButton) onVideoSettingsButton();
  };
  connect(ui_->micDeviceButton, &QToolButton::clicked, this, [this] { deviceMenus_->onClickAudioSource(); });
  connect(ui_->outputDeviceButton, &QToolButton::clicked, this, [this] { deviceMenus_->onClickCameraSource(); });

  // A click flips a checkable button before clicked is sent, so the handlers read isChecked() as
  // the new state, not the old one.
  for (QToolButton* button : {ui_->muteAudioButton, ui_->muteVideoButton, ui_->memberButton, ui_->logButton}) {
    button->setCheckable(true);
  }
  QumoSetImage(ui_->muteAudioButton, "main_tool_audio_on");
  QumoSetImage(ui_->muteVideoButton, "main_tool_video_on");
  connect(ui_->muteAudioButton, &QToolButton::clicked, this, [this] { onClickAudioMute(); });
  connect(ui_->muteVideoButton, &QToolButton::clicked, this, [this] { onClickVideoMute(); });
  connect(ui_->memberButton, &QToolButton::clicked, this, [this] { onClickMemberButton(); });
  connect(ui_->beautyButton, &QToolButton::clicked, this, [this] { onClickBeauty(); });
  connect(ui_->logButton, &QToolButton::clicked, this, [this] { onClickLog(); });
  connect(ui_->memberListView->muteAllVideoButton(), &QToolButton::clicked, this,
          [this] { onClickMuteAllVideoButton(); });
  connect(ui_->memberListView->muteAllAudioButton(), &QToolButton::clicked, this,
          [this] { onClickMuteAllAudioButton(); });

  titleBarAccessoryButton_ = new QToolButton(this);
  titleBarAccessoryButton_->setObjectName("playScreenShareButton");
  titleBarAccessoryButton_->setText("查看屏幕分享");
  connect(titleBarAccessoryButton_, &QToolButton::clicked, this, [this] { onClickPlayScreenShare(); });
  // The menu bar takes over the button as its child here, though it was created with the window as
  // parent.
  menuBar()->setCornerWidget(titleBarAccessoryButton_, Qt::TopRightCorner);
  screenShareViewer_ = new QumoScreenShareViewer(engine_, titleBarAccessoryButton_, this);
  // Shares by remote members change the title as well, so the viewer reports each change back.
  screenShareViewer_->onPresentingChanged = [this] { updateWindowTitle(); };

  beautyPanel_ = new QumoBeautyPanel(this);
}

// Qt sends a show event again when a hidden window comes back. loaded_ limits the entry to the
// first one, and is set before windowDidLoad() so that a show event raised from inside it cannot
// enter twice. closeEvent() reads the same flag to know whether there is a room to leave.
void QumoMainWindowController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  windowDidLoad();
}

void QumoMainWindowController::windowDidLoad() {
  // The panel's top beside the window's, on its left.
  const QRect frame = frameGeometry();
  // With the window's frame at x = 500 and a panel 240 wide, the panel goes to x = 260.
  beautyPanel_->move(frame.x() - beautyPanel_->frameGeometry().width(), frame.y());
  // Each setter sends the whole set of levels, so once enabled the engine gets, as
  // beauty/whiteness/redness, 0/0/0, then 0/5/0, 0/5/5 and finally 5/5/5.
  setBeautyEnabled(true);
  setWhitenessLevel(5);
  setRednessLevel(5);
  setBeautyLevel(5);
  enterRoom();
}

// Sends the settings to the engine before the entry itself, then puts the local user into the
// model so that his tile does not wait for the engine's answer. That answer comes later, through
// onEnterRoom().
void QumoMainWindowController::enterRoom() {
  auto encoder = std::make_shared<zomirel::api::QumoVideoEncParam>();
  encoder->videoResolution = QumoSettingWindowController::resolution();
  encoder->videoFps = QumoSettingWindowController::fps();
  encoder->videoBitrate = QumoSettingWindowController::bitrate();
  encoder->resMode = QumoSettingWindowController::resolutionMode();
  engine_->setVideoEncoderParam(encoder);

  // The small stream is sent next to the main one. It has a fixed size, rate and bitrate but takes
  // the orientation mode of the main encoder, so both pictures keep the same mode.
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
  // In an audio-only room the local user is added without video being marked available; audio is
  // marked in both cases.
  if (audioOnly_) {
    params_->bussInfo = kPureAudioBussInfo;
  } else {
    userManager_->setUserVideoAvailable(me, true);
  }
  userManager_->setUserAudioAvailable(me, true);
  engine_->enterRoom(params_, scene_);
}

// Leaves the room but keeps the window open; a failed entry and most engine errors end here.
void QumoMainWindowController::exitRoom() { engine_->exitRoom(); }

// An audience member sends nothing, so both local flags go off before the engine changes role, and
// on again when he returns as anchor. Runs whenever the settings notifier reports a change.
void QumoMainWindowController::roleChanged(bool audience) {
  const QString me = userId();
  userManager_->setUserVideoAvailable(me, !audience);
  userManager_->setUserAudioAvailable(me, !audience);
  engine_->switchRole(audience ? zomirel::api::QumoRoleAudience : zomirel::api::QumoRoleAnchor);
}

// ---- beauty ----

void QumoMainWindowController::applyBeauty(bool enabledChanged) {
  // Switching off sends zero levels once, since the second line is skipped while disabled. The
  // stored levels are kept: a level of 7 set while off reaches the engine only with the next
  // setBeautyEnabled(true), together with the others.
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
  // Kept for failures too, so enterResult() has a value as soon as the engine has answered,
  // whatever the answer.
  enterResult_ = result;
  // Only negative values are failures; zero and above count as entered. Volume reports and the
  // speed test start only after a successful entry.
  if (result < 0) {
    qWarning("进房失败: [%lld]", static_cast<long long>(result));
    exitRoom();
    return;
  }
  engine_->enableAudioVolumeEvaluation(kVolumeEvaluationIntervalMs);
  // The callback captures nothing, so it may still run after the window is gone. The result can be
  // null and is tested before it is described.
  engine_->startSpeedTest(params_->sdkAppId, params_->userId, params_->userSig,
                          [](std::shared_ptr<zomirel::api::QumoSpeedTestResult> result, uint32_t finished,
                             uint32_t total) {
                            qInfo("SpeedTest progress: %u/%u, result: %s", finished, total,
                                  result ? result->description().c_str() : "(null)");
                          });
}

void QumoMainWindowController::onError(int32_t code, const QString& message) {
  // A share refused because another member holds it is no reason to leave: the room stays, and
  // only the local share is forgotten. Any other code ends in exitRoom().
  if (code == kScreenShareTakenError) {
    QPointer<QumoMainWindowController> self(this);
    // The zero timer lets the engine's callback return first and shows the alert from the event
    // loop. screenCaptureInfo_ is cleared before the title is rebuilt, otherwise the title would
    // still name the refused source.
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      self->screenCaptureInfo_.reset();
      self->updateWindowTitle();
      QumoShowAlert(self, "屏幕分享发起失败", "房间内已经有人发起了屏幕分享");
    });
    return;
  }
  qWarning("didOccurError: %s[%d]", qUtf8Printable(message), code);
  exitRoom();
}

void QumoMainWindowController::onRemoteUserEnterRoom(const QString& userId) { userManager_->addUser(userId); }

void QumoMainWindowController::onRemoteUserLeaveRoom(const QString& userId) {
  // The viewer of his share closes before his tile goes.
  onUserSubStreamAvailable(userId, false);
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

void QumoMainWindowController::onUserSubStreamAvailable(const QString& userId, bool available) {
  screenShareViewer_->onUserSubStreamAvailable(userId, available);
}

void QumoMainWindowController::onFirstVideoFrame(const QString& userId, int64_t streamType, int32_t width,
                                                 int32_t height) {
  screenShareViewer_->onFirstVideoFrame(userId, streamType, width, height);
}

void QumoMainWindowController::onNetworkQuality(
    const std::shared_ptr<const zomirel::api::QumoQualityInfo>& local,
    const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& remote) {
  // The local report may be null, and it is dereferenced here; the remote ones are passed on
  // regardless.
  if (local) userManager_->setLocalNetQuality(*local);
  userManager_->setRemoteNetQuality(remote);
}

void QumoMainWindowController::onUserVoiceVolume(
    const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes) {
  userManager_->setVolumes(volumes);
}

// ---- layouts ----

void QumoMainWindowController::updateLayoutVideoFrame() {
  // The common entry for model changes, resizes and a change of style. The toggle's visibility is
  // set here as well, so it cannot drift from the style.
  if (layoutStyle_ == kGallery) {
    layoutWithGridStyle();
  } else {
    layoutWithPresenterStyle();
  }
  ui_->videoListToggleButton->setVisible(layoutStyle_ == kPresenter);
}

// Lays out every member that has a render view in a near-square grid, filled row by row. Five
// tiles give ceil(sqrt(5)) = 3 columns and (5 + 2) / 3 = 2 rows; the sixth cell stays empty.
void QumoMainWindowController::layoutWithGridStyle() {
  QList<ZoRenderView*> tiles;
  for (const auto& entry : userManager_->userConfigs()) {
    if (entry->renderView()) tiles.append(entry->renderView());
  }
  const int n = static_cast<int>(tiles.size());
  // With no tiles, columns would be 0 and the divisions below would fail.
  if (n == 0) return;
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int rows = (n + columns - 1) / columns;
  QWidget* area = ui_->videoLayoutView;
  // Cell sizes stay fractional, and each tile's right and bottom edges are rounded from the start
  // of the next cell. Three columns in 1000 pixels get edges at 0, 333, 667 and 1000, so widths of
  // 333, 334 and 333, with no gap or overlap. Rounding the width by itself would leave a pixel
  // over.
  const double cellWidth = static_cast<double>(area->width()) / columns;
  const double cellHeight = static_cast<double>(area->height()) / rows;
  for (int i = 0; i < n; ++i) {
    ZoRenderView* tile = tiles[i];
    // A tile may still sit in a cell of the side list. setParent() hides a widget, which is why
    // show() follows for each tile.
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
  // Until the side list has chosen a main member the tiles stay as they are.
  const auto main = ui_->videoListView->mainUser();
  if (!main) return;
  QWidget* area = ui_->videoLayoutView;
  ZoRenderView* mainTile = main->renderView();
  // Tiles the gallery left here are the side list's now, or out of sight.
  for (ZoRenderView* tile : area->findChildren<ZoRenderView*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (tile != mainTile) tile->hide();
  }
  // The main member may have no view; the other tiles are hidden and the list reloaded all the
  // same.
  if (mainTile) {
    if (mainTile->parentWidget() != area) mainTile->setParent(area);
    mainTile->setGeometry(area->rect());
    mainTile->show();
  }
  // Comes last, so the main tile has already moved to the large area when the list fills its cells
  // again.
  ui_->videoListView->reloadData();
}

// Changes only the list and its button. Callers must lay out the tiles and call
// checkToStopRenderHiddenUser() themselves. videoListShown_ is stored first because
// placeVideoArea() reads it.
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
  // The list is as tall as its rows but never taller than the area: rows of 900 in an area of 600
  // give 600.
  const int height = static_cast<int>(std::min(ui_->videoListView->tableHeight(), static_cast<double>(area->height())));
  const int listX = area->width() - kVideoListWidth;
  ui_->videoListView->setGeometry(listX, 0, kVideoListWidth, height);
  // The layout view fills the whole area, so the list and then the toggle are raised to stay above
  // the tiles.
  ui_->videoListView->raise();
  // In an area 1000 wide the list starts at 800; the toggle stands at 782 with the list shown and
  // at 982 with it hidden.
  const int toggleX = (videoListShown_ ? listX : area->width()) - kVideoListToggleWidth;
  ui_->videoListToggleButton->setGeometry(toggleX, (area->height() - 48) / 2, kVideoListToggleWidth, 48);
  ui_->videoListToggleButton->raise();
}

void QumoMainWindowController::checkToStopRenderHiddenUser() {
  // In the gallery, or with the side list open, any member's tile may be in sight, so all views
  // are brought back. Only the presenter view with a closed list shows a single tile, and then
  // everyone but the main member is stopped. Without a main member nothing changes.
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
  // The list's state has to be settled before the layout, as its cells take tiles only while it
  // shows; the rendering check comes last and reads both.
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

// Ignores the member passed in: layoutWithPresenterStyle() asks the list for mainUser(), so the
// list must have stored its choice before it calls.
void QumoMainWindowController::videoListView(QumoVideoListView*, const std::shared_ptr<QumoUserConfig>&) {
  layoutWithPresenterStyle();
  // The side list may choose while the gallery shows: the gallery stays.
  if (layoutStyle_ == kGallery) layoutWithGridStyle();
  checkToStopRenderHiddenUser();
}

// ---- toolbar ----

void QumoMainWindowController::onClickAudioMute() {
  // Checked means muted. The button's text names what the next click will do, and the change
  // itself goes to the model rather than straight to the engine.
  const bool muted = ui_->muteAudioButton->isChecked();
  QumoSetImage(ui_->muteAudioButton, muted ? "main_tool_audio_off" : "main_tool_audio_on");
  ui_->muteAudioButton->setText(muted ? "解除静音" : "静音");
  userManager_->setUserAudioAvailable(userId(), !muted);
}

void QumoMainWindowController::onClickVideoMute() {
  const bool muted = ui_->muteVideoButton->isChecked();
  QumoSetImage(ui_->muteVideoButton, muted ? "main_tool_video_off" : "main_tool_video_on");
  ui_->muteVideoButton->setText(muted ? "开启视频" : "停止视频");
  userManager_->setUserVideoAvailable(userId(), !muted);
}

void QumoMainWindowController::onClickMemberButton() {
  const bool show = ui_->memberButton->isChecked();
  // Nothing to do when the list is already as wanted; otherwise the window would grow or shrink a
  // second time.
  if (show == ui_->memberListView->isVisible()) return;
  // A visible list has its real width; a hidden one may not have been laid out yet, so the larger
  // of its minimum and hinted widths is used. A window 1000 wide with a list of 240 becomes 1240.
  const int listWidth = ui_->memberListView->width() > 0 && !ui_->memberListView->isHidden()
                            ? ui_->memberListView->width()
                            : std::max(ui_->memberListView->minimumWidth(), ui_->memberListView->sizeHint().width());
  // The window keeps its origin and height; only the list's width changes.
  const int width = show ? this->width() + listWidth : this->width() - listWidth;
  // The new width was worked out above, before the change of visibility, so it starts from the
  // window's width as the user left it.
  ui_->memberListView->setVisible(show);
  resize(width, height());
}

void QumoMainWindowController::onClickLog() {
  // On: the statistics with the event log over every video.
  engine_->showDebugView(ui_->logButton->isChecked() ? 2 : 0);
}

void QumoMainWindowController::onClickBeauty() {
  beautyPanel_->show();
  beautyPanel_->raise();
}

void QumoMainWindowController::onClickMuteAllVideoButton() {
  QToolButton* button = ui_->memberListView->muteAllVideoButton();
  button->setText(button->isChecked() ? "取消禁画" : "全部禁画");
  // The mute covers the remote members as a group and is applied by the user manager; as with the
  // local buttons, checked means muted and the text offers the reverse.
  userManager_->muteAllRemoteVideo(button->isChecked());
}

void QumoMainWindowController::onClickMuteAllAudioButton() {
  QToolButton* button = ui_->memberListView->muteAllAudioButton();
  button->setText(button->isChecked() ? "取消静音" : "全部静音");
  userManager_->muteAllRemoteAudio(button->isChecked());
}

void QumoMainWindowController::onClickPlayScreenShare() { screenShareViewer_->bringToFront(); }

// ---- screen sharing ----

QString QumoMainWindowController::presentingScreenCaptureUid() const {
  return screenShareViewer_->presentingScreenCaptureUid();
}

void QumoMainWindowController::onSelectScreenCaptureSource(
    const std::optional<zomirel::api::QumoScreenCaptureSourceInfo>& source, bool usesBigStream) {
  engine_->stopScreenCapture();
  // Only a window or a screen can be the target: anything else is not
  // shared, and the title does not claim it is.
  const bool window = source && source->type == zomirel::api::QumoScreenCaptureSourceTypeWindow;
  // An empty source makes both flags false, so a cancelled choice takes the same path as an
  // unsupported type and clears the stored source.
  const bool screen = source && source->type == zomirel::api::QumoScreenCaptureSourceTypeScreen;
  if (window || screen) {
    // A window is outlined and shared without the cursor; a screen with it.
    engine_->selectScreenCaptureTarget(*source, zomirel::api::QumoRect{}, screen, window);
    if (usesBigStream) {
      engine_->startScreenCapture(nullptr, zomirel::api::QumoVideoStreamTypeBig, nullptr);
    } else {
      engine_->startScreenCapture(nullptr);
    }
    // Recorded at once, without waiting for the engine; if the share is refused, onError() takes
    // it back.
    screenCaptureInfo_ = source;
  } else {
    screenCaptureInfo_.reset();
  }
  updateWindowTitle();
}

void QumoMainWindowController::updateWindowTitle() {
  // Built anew from the room, the remote presenter and the local source, so it must be called
  // after any change to the latter two.
  setWindowTitle(QumoConferenceTitle(roomID(), presentingScreenCaptureUid(), screenCaptureInfo_));
}

// ---- window ----

void QumoMainWindowController::mousePressEvent(QMouseEvent* event) {
  // Qt passes a press up to the window only when the child under the mouse did not accept it.
  deviceMenus_->hideMenus();
  QMainWindow::mousePressEvent(event);
}

bool QumoMainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->videoArea && event->type() == QEvent::Resize) {
    // The layout view has to take its new size first, because the tiles are measured against it.
    // The event is then passed on, so the area still handles its own resize.
    placeVideoArea();
    updateLayoutVideoFrame();
  }
  return QMainWindow::eventFilter(watched, event);
}

void QumoMainWindowController::onClickClose() {
  // Closing comes first because closeEvent() needs engine_ to leave the room; with the pointer
  // already reset it would skip that step. The reset drops only this window's share of the engine.
  close();
  engine_.reset();
}

void QumoMainWindowController::closeEvent(QCloseEvent* event) {
  // Cut before leaving, so reports caused by the exit itself no longer reach the window.
  delegate_->detach();
  // A window that was never shown has not entered through showEvent(), and after onClickClose()
  // engine_ is null; in both cases there is nothing to leave on a further close.
  if (loaded_ && engine_) {
    engine_->exitRoom();
    engine_->stopLocalPreview();
  }
  beautyPanel_->close();
  screenShareViewer_->close();
  QMainWindow::closeEvent(event);
}
