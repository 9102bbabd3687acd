/*
 * Builds the picture of a display from its on-screen windows, leaving out a chosen set. Setting
 * the display id looks up the bounds, which then decide both whether there is anything to capture
 * and which area is composed. The id set and the bounds share one mutex, so they can change while
 * captures go on.
 */
#include "capturer/capturer/src/ZoCFilteredScreenCapturer.h"

#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel {

std::shared_ptr<ZoCFilteredScreenCapturer> ZoCFilteredScreenCapturer::Create(
    std::shared_ptr<platform::DispatchQueue> work_queue) {
  return std::shared_ptr<ZoCFilteredScreenCapturer>(new ZoCFilteredScreenCapturer(std::move(work_queue)));
}

void ZoCFilteredScreenCapturer::setDisplayID(int64_t id) {
  ZoCWindowCapturer::setDisplayID(id);
  platform::capture::CaptureRect bounds;
  if (!platform::capture::XWindowServer::DisplayBounds(id, &bounds)) bounds = {};
  // This replaces bounds given earlier, so a caller with bounds of its own must set them after the
  // id.
  setScreenBounds(bounds);
}

void ZoCFilteredScreenCapturer::setExcludedWindowIds(std::set<uint64_t> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  excludedWindowIds_ = std::move(ids);
}

std::set<uint64_t> ZoCFilteredScreenCapturer::excludedWindowIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return excludedWindowIds_;
}

platform::capture::CaptureRect ZoCFilteredScreenCapturer::screenBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenBounds_;
}

void ZoCFilteredScreenCapturer::setScreenBounds(const platform::capture::CaptureRect& bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  screenBounds_ = bounds;
}

bool ZoCFilteredScreenCapturer::isWindowCapturable() { return !screenBounds().IsEmpty(); }

std::shared_ptr<platform::PixelBuffer> ZoCFilteredScreenCapturer::getCapturedImage() {
  // No window list without a display.
  if (!platform::capture::XDisplayConnection::Shared()) return nullptr;
  // One copy serves the whole pass, so a concurrent setExcludedWindowIds cannot change the filter
  // halfway, and the mutex is free during the window server calls.
  const std::set<uint64_t> excluded = excludedWindowIds();
  std::vector<platform::capture::WindowInfo> shown;
  for (platform::capture::WindowInfo& w : platform::capture::XWindowServer::Windows(true)) {
    if (excluded.count(w.id) == 0) shown.push_back(std::move(w));
  }
  return platform::capture::XWindowServer::ImageOfWindows(shown, screenBounds());
}

}  // namespace zomirel
