/*
 * Ties a Qt widget's native window to a `View` that a renderer draws into. view() makes the View
 * on demand and returns the same one until the window id changes or the view is destroyed. Show,
 * screen changes and resizes push the current scale and pixel size into it; before the first
 * view() call there is nothing to update.
 */
#include "platform/qt/QtRenderSurface.h"

#include <QEvent>
#include <QResizeEvent>
#include <cmath>

#include "platform/gl/View.h"

namespace zomirel::platform {

namespace {
// Rounds to the nearest pixel: 101 points at scale 1.25 are 126.25, which gives 126.
int ToDevicePixels(int points, double scale) { return static_cast<int>(std::lround(points * scale)); }
}  // namespace

QtRenderSurface::QtRenderSurface(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Siblings drawn over the picture (names, buttons) stay ordinary widgets.
  setAttribute(Qt::WA_DontCreateNativeAncestors);
}

QtRenderSurface::~QtRenderSurface() {
  if (view_) view_->Destroy();
}

std::shared_ptr<View> QtRenderSurface::view() {
  const WId window = winId();
  if (window == 0) return nullptr;
  if (view_ && view_->native_window() == static_cast<uint64_t>(window) && !view_->destroyed()) return view_;
  if (view_) view_->Destroy();
  const double scale = devicePixelRatioF();
  view_ = View::CreateWindow(static_cast<uint64_t>(window), ToDevicePixels(width(), scale),
                             ToDevicePixels(height(), scale), scale);
  return view_;
}

bool QtRenderSurface::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WinIdChange:
      // internalWinId() reads the id without creating a window, which winId() could do in the
      // middle of the change.
      if (view_ && view_->native_window() != static_cast<uint64_t>(internalWinId())) {
        view_->Destroy();
        view_.reset();
      }
      break;
    case QEvent::ScreenChangeInternal:
    case QEvent::Show:
      ForwardGeometry();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void QtRenderSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ForwardGeometry();
}

void QtRenderSurface::ForwardGeometry() {
  if (!view_) return;
  const double scale = devicePixelRatioF();
  // The scale goes first, so an observer of the size change already reads the matching scale.
  view_->SetScale(scale);
  view_->SetSize(ToDevicePixels(width(), scale), ToDevicePixels(height(), scale));
}

}  // namespace zomirel::platform
