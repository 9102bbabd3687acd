// Darkens a view's background while the mouse is over it. `QumoSetHover`
// gives any view this behaviour: a transparent HoverView fills the view
// below its other children and watches the view's own enter and leave
// events, so the highlight holds while the mouse is over a child too.
//
// A view's background is its palette's window colour when it fills its
// background (autoFillBackground); one that does not has no colour, and
// gets none back when the mouse leaves.
#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

class HoverView : public QWidget {
  Q_OBJECT

 public:
  explicit HoverView(QWidget* parent);

  // Starts watching the parent; keeps its current background colour.
  void setupHover();
  std::optional<QColor> originalColor() const { return originalColor_; }

  static QColor hoverColor() { return QColor::fromRgbF(0.25, 0.25, 0.25, 1.0); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void mouseEntered();
  void mouseExited();

  std::optional<QColor> originalColor_;
};

// The hover highlight for `view`; a view gets at most one.
void QumoSetHover(QWidget* view);
