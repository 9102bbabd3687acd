/*
 * Turns the X server's display and pointer positions into a plane that starts at the bottom-left
 * corner of the first display. Each query asks the server afresh and keeps nothing, so a changed
 * layout shows in the next call. The first display in the list is the reference for the rest,
 * which makes the list's order matter.
 */
#include "api/common/ZoCDesktop.h"

#include <cmath>

#include "platform/capture/XWindowServer.h"

namespace zomirel::api {

namespace {

using platform::capture::CaptureRect;
using platform::capture::XWindowServer;

CaptureRect DesktopMain(const std::vector<platform::capture::DisplayInfo>& displays) {
  return displays.empty() ? CaptureRect{} : displays.front().bounds;
}

}  // namespace

ZoRect ZoCDesktop::FromServer(const CaptureRect& rect, const CaptureRect& main) {
  // The bottom edge becomes the new origin. With a 1920x1080 main display at (0, 0), a 200x100
  // rectangle at (100, 50) ends at 150 and gets y = 1080 - 150 = 930.
  return ZoRect{static_cast<double>(rect.x - main.x), static_cast<double>((main.y + main.height) - (rect.y + rect.height)),
                static_cast<double>(rect.width), static_cast<double>(rect.height)};
}

CaptureRect ZoCDesktop::ToServer(ZoRect rect, const CaptureRect& main) {
  // Whole pixels that cover the rectangle.
  const double left = std::floor(rect.x);
  // Edges are rounded, not the width: x 0.5 with width 10 spans 0 to 11, so 11 pixels.
  const double right = std::ceil(rect.x + rect.width);
  const double bottom = std::floor(rect.y);
  const double top = std::ceil(rect.y + rect.height);
  CaptureRect out;
  out.x = main.x + static_cast<int>(left);
  out.y = main.y + main.height - static_cast<int>(top);
  out.width = static_cast<int>(right - left);
  out.height = static_cast<int>(top - bottom);
  return out;
}

std::vector<std::pair<int64_t, ZoRect>> ZoCDesktop::screenFrames() {
  const std::vector<platform::capture::DisplayInfo> displays = XWindowServer::Displays();
  const CaptureRect main = DesktopMain(displays);
  std::vector<std::pair<int64_t, ZoRect>> frames;
  for (const auto& display : displays) frames.emplace_back(display.id, FromServer(display.bounds, main));
  return frames;
}

ZoRect ZoCDesktop::mainScreenFrame() {
  const std::vector<platform::capture::DisplayInfo> displays = XWindowServer::Displays();
  if (displays.empty()) return {};
  return FromServer(displays.front().bounds, displays.front().bounds);
}

std::optional<std::pair<double, double>> ZoCDesktop::mouseLocation() {
  int x = 0, y = 0;
  if (!XWindowServer::PointerLocation(&x, &y)) return std::nullopt;
  const CaptureRect main = DesktopMain(XWindowServer::Displays());
  // A point has no height to subtract: server y 0 becomes 1080 on a 1080-high display.
  return std::make_pair(static_cast<double>(x - main.x), static_cast<double>(main.y + main.height - y));
}

}  // namespace zomirel::api
