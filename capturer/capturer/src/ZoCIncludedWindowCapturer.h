// Captures one window together with a chosen set of other windows, composed
// in their on-screen order within the first window's bounds. Without a set
// (never given one) the window is captured alone.
#pragma once

#include <optional>
#include <set>

#include "capturer/capturer/src/ZoCWindowCapturer.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel {

class ZoCIncludedWindowCapturer : public ZoCWindowCapturer {
 public:
  static std::shared_ptr<ZoCIncludedWindowCapturer> Create(std::shared_ptr<platform::DispatchQueue> work_queue);

  void setIncludedWindowIds(std::optional<std::set<uint64_t>> ids);
  std::optional<std::set<uint64_t>> includedWindowIds() const;

  std::shared_ptr<platform::PixelBuffer> getCapturedImage() override;
  // The window's description while it is on screen.
  std::optional<platform::capture::WindowInfo> getDisplayWindowInfo() const;
  ZoRect getDisplayWindowBounds() const;

 private:
  using ZoCWindowCapturer::ZoCWindowCapturer;

  mutable std::mutex ids_mutex_;
  std::optional<std::set<uint64_t>> includedWindowIds_;
};

}  // namespace zomirel
