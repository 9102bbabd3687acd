// Text panels (gl/TextPanel.h) drawn by Qt over the widget a view belongs
// to. A panel's host is a view placed, directly or through other views, in a
// window view whose X11 window is a widget of this program (a render surface,
// QtRenderSurface.h); the panel is then a native widget stacked above that
// widget, at the frame it was given, showing its text wrapped to its width.
// Only the glyphs (with a thin dark outline, so that they read over a bright
// picture) are drawn: the video shows between them, and the panel takes no
// input, so the buttons under it stay usable.
//
// While the host is in no such window the panel shows nothing and keeps
// what it was given. Made and used on the GUI thread, like the widgets; it
// may end on any thread (its widget then goes on the GUI thread).
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "platform/gl/TextPanel.h"

namespace zomirel::platform {

class QtTextPanelWidget;

class QtTextPanel : public TextPanel {
 public:
  explicit QtTextPanel(std::shared_ptr<View> host);
  ~QtTextPanel() override;

  // Installs panels of this kind for every TextPanel::Create from now on;
  // false (and nothing installed) without a QApplication or off its GUI
  // thread. Uninstall puts the headless panels back.
  static bool Install();
  static void Uninstall();

  void SetText(const std::string& text) override;
  void SetFrame(Rect frame) override;
  void SetTextColor(Color color) override;
  void ScrollTo(double x, double y_from_top) override;

  // The widget that shows the panel; null while the host is in no window of
  // this program.
  QWidget* widget() const;

 private:
  // Finds the widget the host belongs to and places the panel over it.
  void Update();

  QPointer<QtTextPanelWidget> widget_;
};

}  // namespace zomirel::platform
