/*
 * Shows a coloured ring around a screen area, using an X11 window whose middle is cut away with
 * the shape extension. Create makes the window unmapped, so nothing is visible until ShowOnTop or
 * ShowAbove. SetFrame moves it and has Reshape cut the ring again. X requests go through the
 * shared connection's Trapped, whose result tells Create and ShowAbove whether they failed.
 */
#include "platform/capture/XBorderWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel::platform::capture {

std::unique_ptr<XBorderWindow> XBorderWindow::Create(const CaptureRect& frame, int ring, uint32_t rgb) {
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return nullptr;
  auto lock = connection->Lock();
  Display* display = connection->display();
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // Keeps the window manager from placing or decorating the window, so it stays exactly where the
  // frame says.
  attributes.override_redirect = True;
  // A 24-bit TrueColor visual takes the colour as its pixel value.
  attributes.background_pixel = rgb & 0xFFFFFFu;
  attributes.border_pixel = 0;
  Window window = 0;
  const bool failed = connection->Trapped([&] {
    // X rejects a window with a zero side, so each is at least 1.
    window = XCreateWindow(display, connection->root(), frame.x, frame.y,
                           static_cast<unsigned>(std::max(frame.width, 1)),
                           static_cast<unsigned>(std::max(frame.height, 1)), 0, DefaultDepth(display, screen),
                           InputOutput, DefaultVisual(display, screen), CWOverrideRedirect | CWBackPixel | CWBorderPixel,
                           &attributes);
    // Clicks pass through: no input region at all.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XStoreName(display, window, "border");
  });
  // Xlib picks the window's id itself, so a nonzero id does not prove that the server created it;
  // the trap's result does.
  if (failed || window == 0) return nullptr;
  std::unique_ptr<XBorderWindow> border(new XBorderWindow(std::move(connection), window, ring));
  // Reshape reads frame_, so it must be set first.
  border->frame_ = frame;
  border->Reshape();
  return border;
}

XBorderWindow::XBorderWindow(std::shared_ptr<XDisplayConnection> connection, uint64_t window, int ring)
    : connection_(std::move(connection)), window_(window), ring_(ring) {}

XBorderWindow::~XBorderWindow() {
  connection_->Trapped([&] { XDestroyWindow(connection_->display(), static_cast<Window>(window_)); });
}

// Limits the window to four strips along its edges; what lies behind the middle shows through. For
// 100x50 and a ring of 4 they are the top and bottom 100x4 at y 0 and 46, and the left and right
// 4x50 at x 0 and 96.
void XBorderWindow::Reshape() {
  const int w = std::max(frame_.width, 1);
  const int h = std::max(frame_.height, 1);
  // A ring wider than the shorter side is cut to it, which keeps h - r and w - r from going
  // negative; the window is then filled.
  const int r = std::min(ring_, std::min(w, h));
  XRectangle sides[4] = {
      {0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(r)},
      {0, static_cast<short>(h - r), static_cast<unsigned short>(w), static_cast<unsigned short>(r)},
      {0, 0, static_cast<unsigned short>(r), static_cast<unsigned short>(h)},
      {static_cast<short>(w - r), 0, static_cast<unsigned short>(r), static_cast<unsigned short>(h)},
  };
  connection_->Trapped([&] {
    // The strips overlap at the corners, so no ordering is promised to the server.
    XShapeCombineRectangles(connection_->display(), static_cast<Window>(window_), ShapeBounding, 0, 0, sides, 4,
                            ShapeSet, Unsorted);
  });
}

// The shape does not follow a resize by itself, so the ring is cut again for the new size.
void XBorderWindow::SetFrame(const CaptureRect& frame) {
  frame_ = frame;
  connection_->Trapped([&] {
    XMoveResizeWindow(connection_->display(), static_cast<Window>(window_), frame.x, frame.y,
                      static_cast<unsigned>(std::max(frame.width, 1)), static_cast<unsigned>(std::max(frame.height, 1)));
  });
  Reshape();
}

void XBorderWindow::ShowOnTop() {
  connection_->Trapped([&] {
    XMapRaised(connection_->display(), static_cast<Window>(window_));
  });
  visible_ = true;
}

void XBorderWindow::ShowAbove(uint64_t window) {
  // Asked before the trap below, which does not nest.
  const Window sibling = static_cast<Window>(XWindowServer::TopLevelOf(window));
  const bool failed = connection_->Trapped([&] {
    Display* display = connection_->display();
    XMapWindow(display, static_cast<Window>(window_));
    XWindowChanges changes{};
    changes.sibling = sibling;
    changes.stack_mode = Above;
    XConfigureWindow(display, static_cast<Window>(window_), CWSibling | CWStackMode, &changes);
  });
  // A sibling that went away: at least on top.
  if (failed) ShowOnTop();
  visible_ = true;
}

// Unmapping keeps the window, its position and its shape, so it can be shown again as it was.
void XBorderWindow::Hide() {
  connection_->Trapped([&] { XUnmapWindow(connection_->display(), static_cast<Window>(window_)); });
  visible_ = false;
}

}  // namespace zomirel::platform::capture
