/*
 * Composes one window and its chosen companions into a picture cut to that window's bounds. The
 * base class's display id serves here as the window's id. A capture takes a single window list,
 * finds the main window in it and filters that same list, so bounds and order belong to the same
 * moment.
 */
#include "capturer/capturer/src/ZoCIncludedWindowCapturer.h"

namespace zomirel {

std::shared_ptr<ZoCIncludedWindowCapturer> ZoCIncludedWindowCapturer::Create(
    std::shared_ptr<platform::DispatchQueue> work_queue) {
  return std::shared_ptr<ZoCIncludedWindowCapturer>(new ZoCIncludedWindowCapturer(std::move(work_queue)));
}

void ZoCIncludedWindowCapturer::setIncludedWindowIds(std::optional<std::set<uint64_t>> ids) {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  includedWindowIds_ = std::move(ids);
}

std::optional<std::set<uint64_t>> ZoCIncludedWindowCapturer::includedWindowIds() const {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return includedWindowIds_;
}

std::optional<platform::capture::WindowInfo> ZoCIncludedWindowCapturer::getDisplayWindowInfo() const {
  const uint64_t id = static_cast<uint64_t>(displayID());
  for (const platform::capture::WindowInfo& w : platform::capture::XWindowServer::Windows(true)) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

ZoRect ZoCIncludedWindowCapturer::getDisplayWindowBounds() const {
  const std::optional<platform::capture::WindowInfo> info = getDisplayWindowInfo();
  if (!info) return ZoRect{};
  return ZoRect{static_cast<double>(info->bounds.x), static_cast<double>(info->bounds.y),
                static_cast<double>(info->bounds.width), static_cast<double>(info->bounds.height)};
}

std::shared_ptr<platform::PixelBuffer> ZoCIncludedWindowCapturer::getCapturedImage() {
  const std::vector<platform::capture::WindowInfo> on_screen = platform::capture::XWindowServer::Windows(true);
  if (on_screen.empty()) return nullptr;
  const uint64_t id = static_cast<uint64_t>(displayID());
  // Points into on_screen, which must stay unchanged until the bounds are read at the end.
  const platform::capture::WindowInfo* self = nullptr;
  for (const platform::capture::WindowInfo& w : on_screen) {
    if (w.id == id) self = &w;
  }
  // Without the main window there are no bounds to compose in, so companions alone give no
  // picture.
  if (!self) return nullptr;
  const std::optional<std::set<uint64_t>> included = includedWindowIds();
  std::vector<platform::capture::WindowInfo> composition;
  for (const platform::capture::WindowInfo& w : on_screen) {
    // Filtering the list instead of walking the id set keeps the on-screen order: with windows 7,
    // 3, 9, main id 3 and set {5, 9}, the result is 3, 9.
    if (w.id == id || (included && included->count(w.id) != 0)) composition.push_back(w);
  }
  return platform::capture::XWindowServer::ImageOfWindows(composition, self->bounds);
}

}  // namespace zomirel
