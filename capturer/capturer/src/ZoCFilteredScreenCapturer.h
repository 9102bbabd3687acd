// Captures a whole display without a chosen set of windows: the display's
// on-screen windows other than those, composed in their order within its
// bounds.
#pragma once

#include <set>

#include "capturer/capturer/src/ZoCWindowCapturer.h"
#include "platform/capture/CaptureImage.h"

namespace zomirel {

class ZoCFilteredScreenCapturer : public ZoCWindowCapturer {
 public:
  static std::shared_ptr<ZoCFilteredScreenCapturer> Create(std::shared_ptr<platform::DispatchQueue> work_queue);

  // Takes the display's bounds (global coordinates) with the id; an unknown
  // display has empty bounds.
  void setDisplayID(int64_t id) override;
  void setExcludedWindowIds(std::set<uint64_t> ids);
  std::set<uint64_t> excludedWindowIds() const;
  platform::capture::CaptureRect screenBounds() const;
  void setScreenBounds(const platform::capture::CaptureRect& bounds);

  bool isWindowCapturable() override;
  std::shared_ptr<platform::PixelBuffer> getCapturedImage() override;

 private:
  using ZoCWindowCapturer::ZoCWindowCapturer;

  mutable std::mutex mutex_;
  std::set<uint64_t> excludedWindowIds_;
  platform::capture::CaptureRect screenBounds_;
};

}  // namespace zomirel
