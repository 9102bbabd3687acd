/*
 * Shows one remote member's sub stream in a tool window and keeps the title-bar button in step.
 * onUserSubStreamAvailable decides who is shown, showUser starts the stream, and onFirstVideoFrame
 * later fits the window to the picture. presentingScreenCaptureUid_ links them: it names the shown
 * member and survives a mere closing of the window, so bringToFront can show the same stream
 * again.
 */
#include "QumoScreenShareViewer.h"

#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "qumo/QumoQtRenderView.h"

QumoScreenShareViewer::QumoScreenShareViewer(std::shared_ptr<zomirel::api::QumoCloud> engine, QWidget* accessory,
                                             QWidget* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      accessory_(accessory),
      screenShareWindow_(new QWidget(parent, Qt::Tool)),
      contentView_(zomirel::api::QumoCreateRenderSurface(screenShareWindow_)) {
  screenShareWindow_->setObjectName("screenShareWindow");
  contentView_->setObjectName("contentView");
  auto* layout = new QVBoxLayout(screenShareWindow_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(contentView_);
  screenShareWindow_->resize(640, 360);
  accessory_->hide();
  availableArea = [this] {
    const QScreen* screen = screenShareWindow_->screen();
    return screen ? screen->availableGeometry().size() : QSize();
  };
}

QumoScreenShareViewer::~QumoScreenShareViewer() = default;

QSize QumoScreenShareViewer::ContentSize(QSize frame, QSize available) {
  // On a 1440x900 area a 1920x1080 frame gives 720x450 and a 400x300 frame stays as it is. Each
  // side is capped alone, so the proportions can change.
  return QSize(std::min(frame.width(), available.width() / 2), std::min(frame.height(), available.height() / 2));
}

void QumoScreenShareViewer::onUserSubStreamAvailable(const QString& userId, bool available) {
  if (available) {
    if (!screenShareWindow_->isVisible()) showUser(userId);
    accessory_->show();
  } else if (!presentingScreenCaptureUid_.isEmpty() && userId == presentingScreenCaptureUid_) {
    screenShareWindow_->close();
    presentingScreenCaptureUid_.clear();
    accessory_->hide();
  }
  // Runs after every report, even one that changed nothing.
  if (onPresentingChanged) onPresentingChanged();
}

void QumoScreenShareViewer::showUser(const QString& userId) {
  // A member whose window was closed by hand is still the presenting one, so the window returns
  // without a second start.
  if (userId != presentingScreenCaptureUid_) {
    engine_->startRemoteSubStreamView(userId.toStdString(), zomirel::api::QumoRenderSurfaceView(contentView_));
  }
  bringToFront();
  screenShareWindow_->setWindowTitle(QString("%1的屏幕分享").arg(userId));
  presentingScreenCaptureUid_ = userId;
}

void QumoScreenShareViewer::onFirstVideoFrame(const QString& userId, int64_t streamType, int32_t width,
                                              int32_t height) {
  if (streamType != zomirel::api::QumoVideoStreamTypeSub || presentingScreenCaptureUid_.isEmpty() ||
      userId != presentingScreenCaptureUid_) {
    return;
  }
  screenShareWindow_->resize(ContentSize(QSize(width, height), availableArea()));
  bringToFront();
}

void QumoScreenShareViewer::bringToFront() {
  screenShareWindow_->show();
  screenShareWindow_->raise();
  screenShareWindow_->activateWindow();
}

void QumoScreenShareViewer::close() { screenShareWindow_->close(); }
