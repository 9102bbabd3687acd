/*
 * Recolours a widget's background while the pointer is over it. QumoSetHover adds one see-through
 * child, which filters its parent's events: enter and leave switch the colour, and resize keeps
 * the child as large as the parent.
 */
#include "HoverView.h"

#include <QEvent>
#include <QResizeEvent>

HoverView::HoverView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

void HoverView::setupHover() {
  QWidget* view = parentWidget();
  if (!view) return;
  view->installEventFilter(this);
  // Stays unset when the parent fills no background of its own; mouseExited then turns filling off
  // instead of restoring a colour.
  if (view->autoFillBackground()) originalColor_ = view->palette().color(QPalette::Window);
}

bool HoverView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    switch (event->type()) {
      case QEvent::Enter:
        mouseEntered();
        break;
      case QEvent::Leave:
        mouseExited();
        break;
      case QEvent::Resize:
        setGeometry(0, 0, static_cast<QResizeEvent*>(event)->size().width(),
                    static_cast<QResizeEvent*>(event)->size().height());
        break;
      default:
        break;
    }
  }
  // The event is only observed here; the base filter returns false, so the parent still handles
  // it.
  return QWidget::eventFilter(watched, event);
}

void HoverView::mouseEntered() {
  QWidget* view = parentWidget();
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, hoverColor());
  view->setPalette(palette);
  view->setAutoFillBackground(true);
}

void HoverView::mouseExited() {
  QWidget* view = parentWidget();
  if (!originalColor_) {
    // The hover colour stays in the palette, but the widget no longer fills its background with
    // it.
    view->setAutoFillBackground(false);
    return;
  }
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, *originalColor_);
  view->setPalette(palette);
}

void QumoSetHover(QWidget* view) {
  // A second call for the same widget does nothing. Only direct children count, so a nested
  // widget's own hover does not block this one.
  if (!view || view->findChild<HoverView*>(QString(), Qt::FindDirectChildrenOnly)) return;
  auto* hover = new HoverView(view);
  hover->setGeometry(view->rect());
  // Puts the child beneath its siblings, behind the widget's existing content.
  hover->lower();
  hover->setupHover();
}
