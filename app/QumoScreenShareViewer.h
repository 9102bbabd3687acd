// The viewer of a remote member's screen share: a tool window beside the
// conference window, and a button in the conference window's title bar that
// brings it forward. The first share that becomes available while the
// viewer is hidden is shown in it; another member's share meanwhile only
// shows the button. The viewer closes when the shown member's share ends,
// and it takes the size of the share's first frame, each side at most half
// of the available area of its screen.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

#include "qumo/QumoCloud.h"

class QWidget;

class QumoScreenShareViewer : public QObject {
 public:
  // `accessory` is the title-bar button's view; the viewer shows and hides
  // it. `parent` keeps the viewer window in front of it.
  QumoScreenShareViewer(std::shared_ptr<zomirel::api::QumoCloud> engine, QWidget* accessory, QWidget* parent);
  ~QumoScreenShareViewer() override;

  // A frame of `frame` pixels on a screen whose available area is
  // `available`: each side capped at half of the area's, the half truncated.
  static QSize ContentSize(QSize frame, QSize available);

  QWidget* screenShareWindow() const { return screenShareWindow_; }
  QWidget* contentView() const { return contentView_; }
  // Empty when nobody's share is shown.
  QString presentingScreenCaptureUid() const { return presentingScreenCaptureUid_; }

  void onUserSubStreamAvailable(const QString& userId, bool available);
  void onFirstVideoFrame(const QString& userId, int64_t streamType, int32_t width, int32_t height);
  void bringToFront();
  void close();

  // After every change of who is shown.
  std::function<void()> onPresentingChanged;
  // The available area of the viewer's screen; tests put their own screen.
  std::function<QSize()> availableArea;

 private:
  void showUser(const QString& userId);

  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  QWidget* accessory_;
  QWidget* screenShareWindow_;
  QWidget* contentView_;
  QString presentingScreenCaptureUid_;
};
