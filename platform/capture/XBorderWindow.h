// A highlight ring on the X server: an override-redirect window (no window
// manager frames, moves or lists it) shaped to a ring of one colour, with
// an empty input shape so that every click passes through to what lies
// beneath. Frames are root coordinates. Made on the shared capture
// connection; without a display Create answers null.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/capture/CaptureImage.h"

namespace zomirel::platform::capture {

class XDisplayConnection;

class XBorderWindow {
 public:
  // `ring` pixels wide, colour 0xRRGGBB, at `frame`, not shown yet.
  static std::unique_ptr<XBorderWindow> Create(const CaptureRect& frame, int ring, uint32_t rgb);
  ~XBorderWindow();
  XBorderWindow(const XBorderWindow&) = delete;
  XBorderWindow& operator=(const XBorderWindow&) = delete;

  uint64_t id() const { return window_; }
  const CaptureRect& frame() const { return frame_; }
  bool visible() const { return visible_; }

  // Moves and resizes the window and cuts its ring to the new size.
  void SetFrame(const CaptureRect& frame);
  // Shown above every other window.
  void ShowOnTop();
  // Shown just above the top-level window that holds `window` (a client a
  // window manager framed is stacked by its frame).
  void ShowAbove(uint64_t window);
  void Hide();

 private:
  XBorderWindow(std::shared_ptr<XDisplayConnection> connection, uint64_t window, int ring);
  void Reshape();

  const std::shared_ptr<XDisplayConnection> connection_;
  const uint64_t window_;
  const int ring_;
  CaptureRect frame_;
  bool visible_ = false;
};

}  // namespace zomirel::platform::capture
