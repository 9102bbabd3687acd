// A read-only text area drawn over a view: the stand-in for a scroll view
// holding one text view that wraps to its width and scrolls vertically. The
// application installs a factory that makes real widgets over its windows;
// without one (tests, headless runs) a panel only keeps what it was given,
// so its text, frame and scroll position can be read back.
//
// Main thread only, like the views it stands for.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/gl/View.h"

namespace zomirel::platform {

class TextPanel {
 public:
  // Points inside the host view, y growing upwards (the bottom edge has the
  // smaller y).
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
  };
  struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;
  };
  using Factory = std::function<std::unique_ptr<TextPanel>(const std::shared_ptr<View>& host)>;

  // Null restores the headless panels. Panels already made keep their kind.
  static void SetFactory(Factory factory);
  // A panel over `host`, on top of what the host already shows.
  static std::unique_ptr<TextPanel> Create(const std::shared_ptr<View>& host);

  explicit TextPanel(std::shared_ptr<View> host) : host_(std::move(host)) {}
  virtual ~TextPanel() = default;
  TextPanel(const TextPanel&) = delete;
  TextPanel& operator=(const TextPanel&) = delete;

  virtual void SetText(const std::string& text) { text_ = text; }
  virtual void SetFrame(Rect frame) { frame_ = frame; }
  virtual void SetTextColor(Color color) { color_ = color; }
  // Scrolls so that the document point (x, y counted from the document's
  // top) lies at the top left of the visible area.
  virtual void ScrollTo(double x, double y_from_top) {
    scroll_x_ = x;
    scroll_y_ = y_from_top;
  }

  const std::shared_ptr<View>& host() const { return host_; }
  const std::string& text() const { return text_; }
  Rect frame() const { return frame_; }
  Color text_color() const { return color_; }
  double scroll_x() const { return scroll_x_; }
  double scroll_y() const { return scroll_y_; }

 private:
  const std::shared_ptr<View> host_;
  std::string text_;
  Rect frame_;
  Color color_;
  double scroll_x_ = 0;
  double scroll_y_ = 0;
};

}  // namespace zomirel::platform
