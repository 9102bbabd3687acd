/*
 * Keeps the highlight frame in desktop coordinates and passes it to an X window, converted against
 * the main display each time it is set.
 */
#include "api/common/ZoCBorderWindow.h"

#include "api/common/ZoCDesktop.h"
#include "platform/capture/XBorderWindow.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel::api {

namespace {

platform::capture::CaptureRect BorderMainDisplay() {
  const auto displays = platform::capture::XWindowServer::Displays();
  // The first display listed counts as the main one. With none, an empty rectangle is used for the
  // conversion.
  return displays.empty() ? platform::capture::CaptureRect{} : displays.front().bounds;
}

}  // namespace

std::shared_ptr<ZoCBorderWindow> ZoCBorderWindow::init() {
  return std::shared_ptr<ZoCBorderWindow>(new ZoCBorderWindow());
}

ZoCBorderWindow::ZoCBorderWindow() {
  window_ = platform::capture::XBorderWindow::Create(ZoCDesktop::ToServer(frame_, BorderMainDisplay()), kRingWidth,
                                                     kRingColour);
}

// Defined here because the header only forward-declares XBorderWindow, and destroying the
// unique_ptr needs the full type.
ZoCBorderWindow::~ZoCBorderWindow() = default;

void ZoCBorderWindow::setFrame(ZoRect frame) {
  // Stored before the window check, so frame() answers even without a window.
  frame_ = constrainFrameRect(frame);
  if (window_) window_->SetFrame(ZoCDesktop::ToServer(frame_, BorderMainDisplay()));
}

void ZoCBorderWindow::orderFront() {
  if (window_) window_->ShowOnTop();
}

void ZoCBorderWindow::orderAbove(uint64_t number) {
  if (window_) window_->ShowAbove(number);
}

void ZoCBorderWindow::orderOut() {
  if (window_) window_->Hide();
}

bool ZoCBorderWindow::isVisible() const { return window_ && window_->visible(); }

uint64_t ZoCBorderWindow::windowNumber() const { return window_ ? window_->id() : 0; }

}  // namespace zomirel::api
