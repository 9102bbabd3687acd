// The desktop as screen sharing measures it: displays, windows and the
// pointer in one plane whose origin is the bottom-left corner of the first
// (main) display, y upwards. The X server counts from the top left, y
// downwards; the conversion happens here and nowhere else. Window bounds
// keep the server's top-left origin, as the window list gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture/CaptureImage.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel::api {

class ZoCDesktop {
 public:
  ZoCDesktop() = delete;

  // Every display (id, frame), the main one first; empty without a display.
  static std::vector<std::pair<int64_t, ZoRect>> screenFrames();
  // The main display's frame: (0, 0, its size); zero without one.
  static ZoRect mainScreenFrame();
  // The pointer; none without a display.
  static std::optional<std::pair<double, double>> mouseLocation();

  // Between the server's rectangles and the desktop's, given the main
  // display's server rectangle.
  static ZoRect FromServer(const platform::capture::CaptureRect& rect, const platform::capture::CaptureRect& main);
  static platform::capture::CaptureRect ToServer(ZoRect rect, const platform::capture::CaptureRect& main);
};

}  // namespace zomirel::api
