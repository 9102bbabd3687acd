// The window server as capture sees it, over the shared X connection:
// displays from RandR monitors, windows in stacking order, and pictures of the
// screen (MIT-SHM), of one window (its Composite pixmap, so a covered window
// still reads as itself) and of a list of windows composed in order. Every
// picture is BGRA with opaque alpha, one pixel per point, top-left origin.
//
// Window lists come from the window manager's _NET_CLIENT_LIST_STACKING, or,
// under a bare X server, from the root's children. A window the server
// places itself (override-redirect: menus, tooltips) is not on layer 0.
// Without a display every call answers empty or null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureImage.h"
#include "platform/video/PixelBuffer.h"

namespace zomirel::platform::capture {

struct DisplayInfo {
  int64_t id = 0;
  CaptureRect bounds;  // in root coordinates
  std::string name;
};

struct WindowInfo {
  uint64_t id = 0;
  std::string name;
  // The application: WM_CLASS's class part and _NET_WM_PID (0 when unset).
  std::string owner_name;
  int32_t owner_pid = 0;
  CaptureRect bounds;  // in root coordinates, without the frame
  int32_t layer = 0;
  bool on_screen = false;
  // _NET_WM_WINDOW_OPACITY over its full scale (0xFFFFFFFF); 1 when unset.
  double alpha = 1.0;
  // The X backing-store attribute: 0 NotUseful, 1 WhenMapped, 2 Always.
  uint64_t store_type = 0;
  // Whether another client may read the window's picture: 1 (read only) for
  // a window that has one, 0 for an input-only window.
  uint64_t sharing_state = 0;
};

inline constexpr int32_t kOverrideRedirectLayer = 101;

class XWindowServer {
 public:
  XWindowServer() = delete;

  static std::vector<DisplayInfo> Displays();
  // False for an unknown id.
  static bool DisplayBounds(int64_t id, CaptureRect* bounds);

  // Front to back; with `on_screen_only`, the mapped ones.
  static std::vector<WindowInfo> Windows(bool on_screen_only);

  // The icon of the application running as process `pid`: the largest
  // _NET_WM_ICON picture of its windows, as BGRA with its own alpha. Null
  // when no window of the process has one.
  static std::shared_ptr<PixelBuffer> IconOfProcess(int32_t pid);

  // Brings every window of process `pid` above the others, keeping their
  // order among themselves, and asks a window manager (when one runs) to
  // activate the topmost. The number of windows raised.
  static int ActivateProcess(int32_t pid);

  // True while a window of that id exists, mapped or not: one question to
  // the server, where Windows asks several for every window.
  static bool WindowExists(uint64_t id);

  // The root's child that holds `window` (a client's window-manager frame),
  // the window itself when it is one or is gone.
  static uint64_t TopLevelOf(uint64_t window);

  // The pointer's place in root coordinates; false without a display.
  static bool PointerLocation(int* x, int* y);

  // The screen inside `rect` (clipped to the screen), with the pointer drawn
  // in when asked.
  static std::shared_ptr<PixelBuffer> ImageOfScreen(const CaptureRect& rect, bool with_cursor);
  // One window alone, its own bounds; null when it is not mapped or gone.
  static std::shared_ptr<PixelBuffer> ImageOfWindow(uint64_t id);
  // The listed windows (front to back, as Windows answers them) composed
  // back to front inside `bounds`; what no window covers is black. Null
  // for an empty rectangle or without a display.
  static std::shared_ptr<PixelBuffer> ImageOfWindows(const std::vector<WindowInfo>& front_to_back,
                                                     const CaptureRect& bounds);
};

}  // namespace zomirel::platform::capture
