// The highlight frame the screen-share module keeps around the shared area:
// borderless, see-through inside, click-through, a 5-point ring of green.
// Frames are desktop coordinates (ZoCDesktop). Main queue only. Without an X
// display the window does not exist and every call only keeps the frame.
#pragma once

#include <cstdint>
#include <memory>

#include "videoencoder/ZoSVFrame.h"

namespace zomirel::platform::capture {
class XBorderWindow;
}  // namespace zomirel::platform::capture

namespace zomirel::api {

class ZoCBorderWindow {
 public:
  static constexpr int kRingWidth = 5;
  // Red 0.55, green 0.75, blue 0.15.
  static constexpr uint32_t kRingColour = 0x8CBF26;

  static std::shared_ptr<ZoCBorderWindow> init();
  ~ZoCBorderWindow();
  ZoCBorderWindow(const ZoCBorderWindow&) = delete;
  ZoCBorderWindow& operator=(const ZoCBorderWindow&) = delete;

  // The frame is taken as given, partly off screen or not.
  static ZoRect constrainFrameRect(ZoRect rect) { return rect; }
  ZoRect frame() const { return frame_; }
  void setFrame(ZoRect frame);
  // Above every window.
  void orderFront();
  // Just above the window `number`.
  void orderAbove(uint64_t number);
  void orderOut();
  bool isVisible() const;
  // The window's number on the server; 0 without one.
  uint64_t windowNumber() const;

 private:
  ZoCBorderWindow();

  std::unique_ptr<platform::capture::XBorderWindow> window_;
  ZoRect frame_{100, 100, 200, 200};
};

}  // namespace zomirel::api
