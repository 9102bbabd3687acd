#include "platform/qt/QtTextPanel.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/gl/View.h"

namespace zomirel::platform {

namespace {

constexpr int kFontPixelSize = 11;
const QColor kOutline(0, 0, 0, 200);

QColor ToQColor(const TextPanel::Color& color) {
  QColor qcolor;
  qcolor.setRgbF(static_cast<float>(std::clamp(color.red, 0.0, 1.0)),
                 static_cast<float>(std::clamp(color.green, 0.0, 1.0)),
                 static_cast<float>(std::clamp(color.blue, 0.0, 1.0)),
                 static_cast<float>(std::clamp(color.alpha, 0.0, 1.0)));
  return qcolor;
}

// The window view `view` is in (itself or an ancestor), when it is a live
// X11 window.
std::shared_ptr<View> WindowOf(std::shared_ptr<View> view) {
  for (; view; view = view->superview()) {
    if (view->kind() == View::Kind::kWindow && view->native_window() != 0) {
      return view->destroyed() ? nullptr : view;
    }
  }
  return nullptr;
}

// Only the part of a long text that can reach the visible area: whole
// lines up to what `height` past the scroll position can hold (a line
// wraps into one row or more), and never more characters than those rows
// can hold (a glyph is at least one pixel wide).
QString VisiblePrefix(const QString& text, double scroll_y, int width, int height, int line_spacing) {
  const int64_t rows = static_cast<int64_t>(std::ceil((std::max(0.0, scroll_y) + height) / line_spacing)) + 1;
  const int64_t char_limit = rows * (static_cast<int64_t>(width) + 1);
  int64_t lines = 0;
  int end = 0;
  for (; end < text.size() && end < char_limit; ++end) {
    if (text[end] == '\n' && ++lines >= rows) break;
  }
  return text.left(end);
}

}  // namespace

// The native widget that shows one panel, a sibling above the widget of
// the host's window (or its child when that widget has no parent).
class QtTextPanelWidget : public QWidget {
 public:
  explicit QtTextPanelWidget(QWidget* surface)
      : QWidget(surface->parentWidget() ? surface->parentWidget() : surface), surface_(surface) {
    // Clicks go through to what is beneath, glyphs included: the window
    // gets an empty input shape when it is made.
    setWindowFlags(windowFlags() | Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(kFontPixelSize);
    setFont(font);
    surface_->installEventFilter(this);
    connect(surface_, &QObject::destroyed, this, [this] { hide(); });
  }

  ~QtTextPanelWidget() override {
    if (surface_) surface_->removeEventFilter(this);
  }

  QWidget* surface() const { return surface_; }

  // The panel's frame in the surface's coordinates (y down), its text, its
  // colour and how far it is scrolled.
  void Show(const QRect& frame, const QString& text, const QColor& color, double scroll_x, double scroll_y) {
    const bool redraw = frame.size() != frame_.size() || text != text_ || color != color_ ||
                        scroll_x != scroll_x_ || scroll_y != scroll_y_ || image_.isNull();
    frame_ = frame;
    text_ = text;
    color_ = color;
    scroll_x_ = scroll_x;
    scroll_y_ = scroll_y;
    Place();
    if (redraw) Redraw();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == surface_) {
      switch (event->type()) {
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
          Place();
          break;
        default:
          break;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, image_);
  }

 private:
  void Place() {
    if (!surface_) return;
    QRect geometry = frame_;
    if (parentWidget() != surface_) geometry.translate(surface_->pos());
    setGeometry(geometry);
    const bool visible = surface_->isVisible() && !frame_.isEmpty() && !text_.isEmpty();
    if (visible) {
      show();
      raise();
    } else {
      hide();
    }
  }

  void Redraw() {
    const QSize size = frame_.size();
    if (size.isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    image_ = QImage(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image_.setDevicePixelRatio(ratio);
    image_.fill(Qt::transparent);
    {
      QPainter painter(&image_);
      painter.setFont(font());
      const QFontMetrics metrics(font());
      const QString shown =
          VisiblePrefix(text_, scroll_y_, size.width(), size.height(), std::max(1, metrics.lineSpacing()));
      const QRectF area(-scroll_x_, -scroll_y_, size.width(), 1e7);
      const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
      painter.setPen(kOutline);
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          if (dx != 0 || dy != 0) painter.drawText(area.translated(dx, dy), flags, shown);
        }
      }
      painter.setPen(color_);
      painter.drawText(area, flags, shown);
    }
    // The window is only where something was drawn: runs of drawn pixels,
    // row by row.
    std::vector<QRect> runs;
    const int step = std::max(1, static_cast<int>(std::ceil(ratio)));
    auto drawn = [&](int x, int y) {
      for (int sy = 0; sy < step; ++sy) {
        const int iy = std::min(image_.height() - 1, static_cast<int>(y * ratio) + sy);
        const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(iy));
        for (int sx = 0; sx < step; ++sx) {
          if (qAlpha(line[std::min(image_.width() - 1, static_cast<int>(x * ratio) + sx)]) > 0) return true;
        }
      }
      return false;
    };
    for (int y = 0; y < size.height(); ++y) {
      int x = 0;
      while (x < size.width()) {
        if (!drawn(x, y)) {
          ++x;
          continue;
        }
        const int start = x;
        while (x < size.width() && drawn(x, y)) ++x;
        runs.emplace_back(start, y, x - start, 1);
      }
    }
    QRegion region;
    region.setRects(runs.data(), static_cast<int>(runs.size()));
    // An empty mask would show the whole window.
    setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
    update();
  }

  QPointer<QWidget> surface_;
  QRect frame_;
  QString text_;
  QColor color_;
  double scroll_x_ = 0;
  double scroll_y_ = 0;
  QImage image_;
};

QtTextPanel::QtTextPanel(std::shared_ptr<View> host) : TextPanel(std::move(host)) {}

QtTextPanel::~QtTextPanel() {
  if (!widget_) return;
  // A panel may end anywhere its owner lets go of it last: the widget goes
  // on the GUI thread. Without an application the widgets went with it.
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    delete widget_.data();
    return;
  }
  QMetaObject::invokeMethod(app, [widget = widget_] { delete widget.data(); }, Qt::QueuedConnection);
}

bool QtTextPanel::Install() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr || QThread::currentThread() != app->thread()) return false;
  SetFactory([](const std::shared_ptr<View>& host) -> std::unique_ptr<TextPanel> {
    // Panels made off the GUI thread, or once the application is gone,
    // keep their text only.
    auto* current = QCoreApplication::instance();
    if (current == nullptr || QThread::currentThread() != current->thread()) return nullptr;
    return std::make_unique<QtTextPanel>(host);
  });
  return true;
}

void QtTextPanel::Uninstall() { SetFactory(nullptr); }

void QtTextPanel::SetText(const std::string& text) {
  TextPanel::SetText(text);
  Update();
}

void QtTextPanel::SetFrame(Rect frame) {
  TextPanel::SetFrame(frame);
  Update();
}

void QtTextPanel::SetTextColor(Color color) {
  TextPanel::SetTextColor(color);
  Update();
}

void QtTextPanel::ScrollTo(double x, double y_from_top) {
  TextPanel::ScrollTo(x, y_from_top);
  Update();
}

QWidget* QtTextPanel::widget() const { return widget_.data(); }

void QtTextPanel::Update() {
  const auto window = WindowOf(host());
  QWidget* surface = window ? QWidget::find(static_cast<WId>(window->native_window())) : nullptr;
  if (widget_ && widget_->surface() != surface) {
    delete widget_.data();
  }
  if (surface == nullptr) return;
  if (!widget_) widget_ = new QtTextPanelWidget(surface);
  // The frame counts from the host's bottom edge in points; the widget's
  // from the top.
  const double host_height = host()->height() / host()->scale();
  const Rect f = frame();
  const int left = static_cast<int>(std::floor(f.x));
  const int top = static_cast<int>(std::floor(host_height - (f.y + f.height)));
  const int right = static_cast<int>(std::ceil(f.x + f.width));
  const int bottom = static_cast<int>(std::ceil(host_height - f.y));
  widget_->Show(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)), QString::fromStdString(text()),
                ToQColor(text_color()), scroll_x(), scroll_y());
}

}  // namespace zomirel::platform
