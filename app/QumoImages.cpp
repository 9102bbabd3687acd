/*
 * Draws the program's icons from their names with QPainter and puts them on labels and buttons.
 * QumoSetImage picks a size and, for buttons, a line colour, then gets the pixmap from
 * QumoImageNamed, which draws it on first use and caches it. The name is also stored on the widget
 * as a property, where QumoImageName reads it back. The cache has no lock and holds pixmaps, so
 * all of this belongs on the GUI thread.
 */
#include "QumoImages.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace {

constexpr char kImageNameProperty[] = "imageName";

// Line drawings take the ink they are given; these keep their own colour.
bool HasOwnColour(const QString& name) {
  return name.endsWith("_dis") || name.endsWith("_off") || name.startsWith("avatar") || name.startsWith("signal");
}

QColor ImageColour(const QString& name, const QColor& ink) {
  if (name.endsWith("_dis") || name.endsWith("_off")) return QColor(200, 70, 70);
  // The ten avatar numbers are spread evenly round the colour wheel: avatar3 gets hue 108. A
  // suffix that is not a number counts as 0.
  if (name.startsWith("avatar")) return QColor::fromHsv((name.mid(6).toInt() * 36) % 360, 140, 210);
  return ink.isValid() ? ink : QColor(235, 235, 235);
}

// What shows behind a button's icon: its parent's background for a flat
// button, else the button's own face.
QColor ButtonBackground(const QAbstractButton* button) {
  const auto* tool = qobject_cast<const QToolButton*>(button);
  const auto* push = qobject_cast<const QPushButton*>(button);
  const bool flat = (tool && tool->autoRaise()) || (push && push->isFlat());
  const QWidget* parent = button->parentWidget();
  if (flat && parent) return parent->palette().color(parent->backgroundRole());
  return button->palette().color(QPalette::Button);
}

// d is the unit vector from the tip backwards and n is perpendicular to it, so the head is size
// long and 1.2 times size wide at its base. The lower bound on the length avoids a division by
// zero when both points coincide. The fill takes the pen's colour because the glyphs are drawn
// without a brush.
void DrawArrowHead(QPainter& p, QPointF tip, QPointF back, double size) {
  const QPointF d = (back - tip) / std::max(1e-6, std::hypot(back.x() - tip.x(), back.y() - tip.y()));
  const QPointF n(-d.y(), d.x());
  QPainterPath head;
  head.moveTo(tip);
  head.lineTo(tip + d * size + n * size * 0.6);
  head.lineTo(tip + d * size - n * size * 0.6);
  head.closeSubpath();
  p.fillPath(head, p.pen().color());
}

// Coordinates are fractions of size, so a glyph scales as a whole; at 64 the pen is 4 wide. The
// first matching branch wins, so the order of the tests matters for names that fit several. An
// unknown name becomes a plain circle.
void DrawGlyph(QPainter& p, const QString& name, int size, const QColor& ink) {
  const QRectF box(size * 0.2, size * 0.2, size * 0.6, size * 0.6);
  p.setPen(QPen(ImageColour(name, ink), size / 16.0));
  p.setBrush(Qt::NoBrush);
  if (name.startsWith("avatar")) {
    p.setBrush(ImageColour(name, ink));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(0, 0, size, size));
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawEllipse(QRectF(size * 0.35, size * 0.18, size * 0.3, size * 0.3));
    p.drawEllipse(QRectF(size * 0.2, size * 0.52, size * 0.6, size * 0.5));
    return;
  }
  if (name.startsWith("signal")) {
    // For signal2 the bars with i below 4 are lit, four of them. With 0, or with no number, all
    // five stay grey.
    const int bars = name.mid(6).toInt();
    for (int i = 0; i < 5; ++i) {
      // Quality 1 is the best: all five bars lit.
      const bool lit = bars > 0 && i < 6 - bars;
      p.fillRect(QRectF(size * (0.15 + i * 0.15), size * (0.8 - i * 0.13), size * 0.1, size * (0.1 + i * 0.13)),
                 lit ? QColor(90, 200, 90) : QColor(110, 110, 110));
    }
    return;
  }
  if (name.contains("audio") || name.startsWith("sound")) {
    p.drawRoundedRect(QRectF(size * 0.38, size * 0.15, size * 0.24, size * 0.45), size * 0.12, size * 0.12);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this is
    // the lower half of the ellipse.
    p.drawArc(QRectF(size * 0.28, size * 0.3, size * 0.44, size * 0.42), 180 * 16, 180 * 16);
    p.drawLine(QPointF(size * 0.5, size * 0.72), QPointF(size * 0.5, size * 0.85));
  } else if (name.contains("video") || name.startsWith("camera")) {
    p.drawRect(QRectF(size * 0.15, size * 0.3, size * 0.5, size * 0.4));
    QPainterPath lens;
    lens.moveTo(size * 0.65, size * 0.45);
    lens.lineTo(size * 0.85, size * 0.32);
    lens.lineTo(size * 0.85, size * 0.68);
    lens.lineTo(size * 0.65, size * 0.55);
    p.drawPath(lens);
  } else if (name == "main_tool_rotate") {
    // Most of a circle, its arrow at the open end going clockwise.
    const QRectF ring(size * 0.22, size * 0.22, size * 0.56, size * 0.56);
    // Runs clockwise from 60 degrees to 120, leaving a gap of 60 degrees at the top. The point
    // computed below is the gap's right edge; its sine is subtracted because y grows downwards.
    p.drawArc(ring, 60 * 16, -300 * 16);
    const QPointF centre = ring.center();
    const double r = ring.width() / 2;
    const QPointF end(centre.x() + r * std::cos(M_PI / 3), centre.y() - r * std::sin(M_PI / 3));
    DrawArrowHead(p, end + QPointF(size * 0.1, size * 0.02), end + QPointF(-size * 0.05, -size * 0.1), size * 0.16);
  } else if (name == "main_tool_fill" || name == "main_tool_fit") {
    // Fill: corners pushed out to the edges; fit: a picture inside a frame.
    const double in = name == "main_tool_fill" ? 0.15 : 0.28;
    const double len = size * 0.18;
    const QRectF r(size * in, size * in, size * (1 - 2 * in), size * (1 - 2 * in));
    for (const QPointF& corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
      // The strokes run from the corner towards the middle, whichever corner it is.
      const double dx = corner.x() < size / 2.0 ? len : -len;
      const double dy = corner.y() < size / 2.0 ? len : -len;
      p.drawLine(corner, corner + QPointF(dx, 0));
      p.drawLine(corner, corner + QPointF(0, dy));
    }
    if (name == "main_tool_fit") p.drawRect(r.adjusted(size * 0.08, size * 0.12, -size * 0.08, -size * 0.12));
  } else if (name == "main_menu_check") {
    QPainterPath tick;
    tick.moveTo(size * 0.2, size * 0.52);
    tick.lineTo(size * 0.42, size * 0.75);
    tick.lineTo(size * 0.82, size * 0.28);
    p.drawPath(tick);
  } else if (name == "main_layout_gallery") {
    // The remainder gives the column and the quotient the row, so the cells run left to right,
    // then down.
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(box.x() + (i % 2) * box.width() / 2, box.y() + (i / 2) * box.height() / 2,
                                                 box.width() / 2, box.height() / 2));
  } else if (name == "main_layout_presenter") {
    p.drawRect(QRectF(box.x(), box.y(), box.width() * 0.7, box.height()));
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(box.x() + box.width() * 0.75, box.y() + i * box.height() / 3,
                                                 box.width() * 0.25, box.height() / 3));
  } else {
    p.drawEllipse(box);
  }
  // The slash goes over the finished glyph. Avatars and signal bars have returned by now and do
  // not get one.
  if (name.endsWith("_dis") || name.endsWith("_off")) p.drawLine(box.topLeft(), box.bottomRight());
}

}  // namespace

// A 32-bit FNV-1a hash, used because it gives a user the same avatar in every run and on every
// machine. The multiplication is meant to wrap, and the cast to uint8_t keeps bytes above 127 from
// being sign-extended.
int QumoAvatarIndex(const QString& userId) {
  uint32_t hash = 2166136261u;
  for (const char byte : userId.toUtf8()) {
    hash ^= static_cast<uint8_t>(byte);
    hash *= 16777619u;
  }
  return static_cast<int>(hash % 10);
}

QString QumoAvatarName(const QString& userId) { return QString("avatar%1").arg(QumoAvatarIndex(userId)); }

QPixmap QumoImageNamed(const QString& name, int size, const QColor& ink) {
  static QHash<QString, QPixmap> cache;
  // Whatever changes the drawing must be part of the key, as in "main_menu_check@16/" when no ink
  // is given. Entries are not removed, so sizes and colours should come from a small set.
  const QString key = name + QChar('@') + QString::number(size) + QChar('/') +
                      (ink.isValid() ? ink.name(QColor::HexArgb) : QString());
  auto found = cache.constFind(key);
  if (found != cache.constEnd()) return *found;
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  DrawGlyph(painter, name, size, ink);
  // Painting has to end before the pixmap is copied into the cache.
  painter.end();
  cache.insert(key, pixmap);
  return pixmap;
}

void QumoSetImage(QLabel* label, const QString& name) {
  if (!label) return;
  // The shorter side of the label counts, with 16 as the minimum. It is read just once, so a label
  // should have its final size before this call.
  label->setPixmap(QumoImageNamed(name, qMax(16, qMin(label->width(), label->height()))));
  label->setProperty(kImageNameProperty, name);
}

void QumoSetImage(QAbstractButton* button, const QString& name) {
  if (!button) return;
  // Light lines on a dark face, dark ones on a light face.
  QColor ink;
  // Names with their own colour keep an invalid ink, so one cached pixmap serves both kinds of
  // face. The background is looked at only now; after a palette change the image has to be set
  // again.
  if (!HasOwnColour(name)) ink = ButtonBackground(button).lightness() < 128 ? QColor(235, 235, 235) : QColor(45, 45, 45);
  button->setIcon(QIcon(QumoImageNamed(name, 64, ink)));
  button->setProperty(kImageNameProperty, name);
}

// A null widget, or one that was never given an image, yields an empty string.
QString QumoImageName(const QObject* widget) {
  return widget ? widget->property(kImageNameProperty).toString() : QString();
}
