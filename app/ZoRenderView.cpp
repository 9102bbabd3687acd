/*
 * Implements a video tile: a native surface for the picture with an avatar, a name strip, a volume
 * meter and a button bar floating above it. The constructor creates the surface below the widgets
 * from the form, sets the starting state through the public setters, and only then connects the
 * buttons. Clicks go to the engine or to the member model, while the setters bring buttons and
 * icons in line with a given state. Geometry is computed by hand in placeSubviews, at construction
 * and on every resize.
 */
#include "ZoRenderView.h"

#include <QProgressBar>
#include <QResizeEvent>
#include <QToolButton>

#include "QumoImages.h"
#include "QumoUserManager.h"
#include "QumoViewStyle.h"
#include "qumo/QumoQtRenderView.h"
#include "ui_ZoRenderView.h"

namespace {
// Drawn over the video surface: a native window of its own, above the
// surface's.
void FloatOverVideo(QWidget* view) { view->setAttribute(Qt::WA_NativeWindow); }
}  // namespace

// The tile is created without a parent, so it belongs to the caller until it is placed in one.
ZoRenderView* ZoRenderView::renderViewWithUserId(const QString& userId, bool isMe,
                                                 std::shared_ptr<zomirel::api::QumoCloud> engine) {
  return new ZoRenderView(userId, isMe, std::move(engine));
}

ZoRenderView::ZoRenderView(const QString& userId, bool isMe, std::shared_ptr<zomirel::api::QumoCloud> engine)
    : ui_(std::make_unique<Ui::ZoRenderView>()), engine_(std::move(engine)), userId_(userId) {
  ui_->setupUi(this);
  // A window of its own, so that the video surface and what is drawn over it
  // move with the tile as one; the tile's containers stay ordinary widgets.
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setAttribute(Qt::WA_NativeWindow);
  contentView_ = zomirel::api::QumoCreateRenderSurface(this);
  contentView_->setObjectName("contentView");
  // Puts the surface beneath the overlays, which setupUi has already created.
  contentView_->lower();
  setUpAppearance();
  setIsMe(isMe);
  QumoSetImage(ui_->avatarView, QumoAvatarName(userId_));
  ui_->nameLabel->setText(userId_);
  setAudioOn(false);
  setVideoMuted(false);
  setAudioMuted(false);
  setSignal(0);
  // The actions hang on clicked, which setChecked does not emit. The setters can therefore change
  // a button's state without running its action and sending the request again.
  connect(ui_->rotateButton, &QToolButton::clicked, this, [this] { onClickRotateButton(); });
  connect(ui_->streamButton, &QToolButton::clicked, this, [this] { onToggleStreamButton(); });
  connect(ui_->muteVideoButton, &QToolButton::clicked, this, [this] { onClickMuteVideoButton(); });
  connect(ui_->muteAudioButton, &QToolButton::clicked, this, [this] { onClickMuteAudioButton(); });
  connect(ui_->toggleFillModeButton, &QToolButton::clicked, this, [this] { onClickToggleFillModeButton(); });
  // Unlike clicked, toggled also fires when code changes the check, so the picture follows the
  // state either way.
  connect(ui_->toggleFillModeButton, &QToolButton::toggled, this, [this](bool fill) {
    QumoSetImage(ui_->toggleFillModeButton, fill ? "main_tool_fill" : "main_tool_fit");
  });
  placeSubviews();
}

// Defined here because the header only declares Ui::ZoRenderView, and unique_ptr needs the
// complete type to delete it.
ZoRenderView::~ZoRenderView() = default;

void ZoRenderView::setUpAppearance() {
  QumoFillBackground(this, Qt::black);
  // The selector keeps the border off the child widgets. It matches by the class name from the
  // meta-object, so it depends on Q_OBJECT in the header.
  setStyleSheet("ZoRenderView { border: 1px solid white; }");
  // A plain QWidget subclass does not draw a style sheet's border or background without this.
  setAttribute(Qt::WA_StyledBackground);
  QumoFillBackground(ui_->functionBar, QumoConferenceGrey());
  QumoFillBackground(ui_->userInfoView, QumoConferenceGrey());
  ui_->avatarView->setStyleSheet("border: 1px solid white;");
  // Drawn pictures: no symbol a font might lack.
  QumoSetImage(ui_->rotateButton, "main_tool_rotate");
  QumoSetImage(ui_->toggleFillModeButton, "main_tool_fit");
  for (QWidget* overlay : {static_cast<QWidget*>(ui_->avatarView), ui_->userInfoView, ui_->functionBar,
                           static_cast<QWidget*>(ui_->volumeView)}) {
    FloatOverVideo(overlay);
    // Each raise puts a widget above those before it, so the order of the list is the stacking
    // order, with the volume meter on top.
    overlay->raise();
  }
}

// For a tile of 320 x 240 the surface is 318 x 238, leaving 1 pixel around it for the border, and
// the avatar is min(80, 240 / 3) = 80 wide, at (120, 80).
void ZoRenderView::placeSubviews() {
  const int w = width();
  const int h = height();
  contentView_->setGeometry(1, 1, qMax(0, w - 2), qMax(0, h - 2));
  // A third of the shorter side, held between 24 and 80: a tile of 90 x 60 would give 20 and gets
  // 24.
  const int avatar = qMax(24, qMin(80, qMin(w, h) / 3));
  ui_->avatarView->setGeometry((w - avatar) / 2, (h - avatar) / 2, avatar, avatar);
  const QSize info = ui_->userInfoView->sizeHint();
  ui_->userInfoView->setGeometry(1, h - info.height() - 1, qMin(info.width(), w - 2), info.height());
  const QSize bar = ui_->functionBar->sizeHint();
  // Sits at the top right; when the bar is wider than the tile, it starts at 1 and is cut to the
  // width inside the border.
  ui_->functionBar->setGeometry(qMax(1, w - bar.width() - 1), 1, qMin(bar.width(), w - 2), bar.height());
  const int meter = qMin(60, h / 3);
  // Stands 4 above the name strip and 4 from the right edge, at most 60 high and never more than a
  // third of the tile.
  ui_->volumeView->setGeometry(w - 14, h - meter - info.height() - 4, 10, meter);
}

void ZoRenderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeSubviews();
}

std::shared_ptr<zomirel::platform::View> ZoRenderView::renderTarget() const {
  return zomirel::api::QumoRenderSurfaceView(contentView_);
}

// The stream and mute buttons act on a remote member, so they are disabled on one's own tile.
// Rotation and fill mode have local calls and stay enabled.
void ZoRenderView::setIsMe(bool isMe) {
  isMe_ = isMe;
  ui_->streamButton->setEnabled(!isMe);
  ui_->muteVideoButton->setEnabled(!isMe);
  ui_->muteAudioButton->setEnabled(!isMe);
}

void ZoRenderView::setVolumeHidden(bool hidden) { ui_->volumeView->setHidden(hidden); }

void ZoRenderView::setVolume(double volume) {
  volume_ = volume;
  // Rounds to a whole percent and clamps: 0.426 shows as 43 and 1.3 as 100, while volume_ keeps
  // the value as given.
  ui_->volumeView->setValue(qBound(0, static_cast<int>(volume * 100 + 0.5), 100));
}

void ZoRenderView::setSignal(int64_t quality) { QumoSetImage(ui_->signalView, QString("signal%1").arg(quality)); }

void ZoRenderView::setPlaysSmallStream(bool small) {
  ui_->streamButton->setChecked(small);
  // setChecked does not run onToggleStreamButton, so the engine has to be asked here; 1 stands for
  // the small stream.
  if (engine_) engine_->setRemoteVideoStreamType(userId_.toStdString(), small ? 1 : 0);
}

void ZoRenderView::setVideoOn(bool on) {
  ui_->avatarView->setHidden(on);
  if (!on) ui_->avatarView->raise();
}

// Changes the icon in the name strip only; the mute button has its own state, set by
// setAudioMuted.
void ZoRenderView::setAudioOn(bool on) {
  QumoSetImage(ui_->audioStateView, on ? "main_tool_audio_on" : "main_tool_audio_off");
}

void ZoRenderView::setVideoMuted(bool muted) {
  ui_->muteVideoButton->setChecked(muted);
  QumoSetImage(ui_->muteVideoButton, muted ? "main_tool_video_off" : "main_tool_video_on");
}

void ZoRenderView::setAudioMuted(bool muted) {
  ui_->muteAudioButton->setChecked(muted);
  QumoSetImage(ui_->muteAudioButton, muted ? "main_tool_audio_off" : "main_tool_audio_on");
}

void ZoRenderView::onClickRotateButton() {
  // Steps through 0, 1, 2, 3 and back to 0, and advances even without an engine.
  rotation_ = (rotation_ + 1) % 4;
  if (!engine_) return;
  if (isMe_) {
    engine_->setLocalViewRotation(rotation_);
  } else {
    engine_->setRemoteViewRotation(userId_.toStdString(), rotation_);
  }
}

void ZoRenderView::onToggleStreamButton() {
  // A checkable button has already flipped when clicked arrives, so isChecked() is the newly
  // wanted state.
  if (engine_) engine_->setRemoteVideoStreamType(userId_.toStdString(), ui_->streamButton->isChecked() ? 1 : 0);
}

void ZoRenderView::onClickMuteVideoButton() {
  // userManager_ is a QPointer and turns null when the model is destroyed, after which a click
  // reaches nobody. The button's picture changes only once setVideoMuted is called.
  if (userManager_) userManager_->muteVideo(ui_->muteVideoButton->isChecked(), userId_);
}

void ZoRenderView::onClickMuteAudioButton() {
  if (userManager_) userManager_->muteAudio(ui_->muteAudioButton->isChecked(), userId_);
}

void ZoRenderView::onClickToggleFillModeButton() {
  // Fill (0) covers the view; fit (1) shows the whole picture.
  const int64_t mode = ui_->toggleFillModeButton->isChecked() ? 0 : 1;
  if (!engine_) return;
  if (isMe_) {
    engine_->setLocalViewFillMode(mode);
  } else {
    engine_->setRemoteViewFillMode(userId_.toStdString(), mode);
  }
}

// The widgets handed out from here on belong to the tile and are valid only as long as it lives.
QWidget* ZoRenderView::userInfoView() const { return ui_->userInfoView; }
QLabel* ZoRenderView::nameLabel() const { return ui_->nameLabel; }
QLabel* ZoRenderView::avatarView() const { return ui_->avatarView; }
QLabel* ZoRenderView::audioStateView() const { return ui_->audioStateView; }
QLabel* ZoRenderView::signalView() const { return ui_->signalView; }
QProgressBar* ZoRenderView::volumeView() const { return ui_->volumeView; }
QWidget* ZoRenderView::functionBar() const { return ui_->functionBar; }
QToolButton* ZoRenderView::rotateButton() const { return ui_->rotateButton; }
QToolButton* ZoRenderView::streamButton() const { return ui_->streamButton; }
QToolButton* ZoRenderView::muteVideoButton() const { return ui_->muteVideoButton; }
QToolButton* ZoRenderView::muteAudioButton() const { return ui_->muteAudioButton; }
QToolButton* ZoRenderView::toggleFillModeButton() const { return ui_->toggleFillModeButton; }
