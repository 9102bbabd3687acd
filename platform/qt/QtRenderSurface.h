// A native child widget that a render view draws into: its X11 window becomes
// a window `View` (gl/View.h) the first time the view is asked for, and
// from then on the widget forwards its size in device pixels, its scale and
// its end to that view. Qt paints nothing on it, so what GL swaps in stays.
//
// When Qt gives the widget a new X11 window (it can on reparenting), the old
// view is destroyed, so the renderer drops a surface it can no longer draw
// on; the next request makes a view of the new window.
#pragma once

#include <QWidget>
#include <memory>

namespace zomirel::platform {

class View;

class QtRenderSurface : public QWidget {
 public:
  explicit QtRenderSurface(QWidget* parent = nullptr);
  ~QtRenderSurface() override;

  // Creates the native window when there is none yet. Null only when Qt
  // could not make one.
  std::shared_ptr<View> view();

  QPaintEngine* paintEngine() const override { return nullptr; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent*) override {}

 private:
  void ForwardGeometry();

  std::shared_ptr<View> view_;
};

}  // namespace zomirel::platform
