// What can be shared and how it looks: the displays and the windows of the
// window server as source records for the API layer's listing, their
// pictures at a size no larger than asked, and pictures fitted into a
// thumbnail. Class operations only, called on the main thread; nothing is
// kept between calls. Without an X display the lists are empty (the display
// connection logs why) and every picture is null.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/common/ZoWindowInfo.h"
#include "api/include/qumo/QumoCloudDef.h"
#include "platform/image/Image.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel::api {

// A picture with the size it is to be drawn at; a zero size means its own.
// The pixels are not resampled to that size.
struct ZoCSizedImage {
  std::shared_ptr<platform::Image> image;
  ZoSize size;
};

class ZoCScreenCaptureHelper {
 public:
  ZoCScreenCaptureHelper() = delete;

  static constexpr size_t kMaxDisplays = 32;

  static std::vector<QumoScreenCaptureSourceInfo> screenList();
  // Ordinary (layer 0) windows that have a picture larger than 1 x 1, front
  // to back.
  static std::vector<QumoScreenCaptureSourceInfo> windowList();
  // "<window>-<owner>(<pid>)", or "<owner>(<pid>)" for an untitled window.
  static std::string sourceNameOf(const ZoWindowInfo& info);

  static std::shared_ptr<ZoCSizedImage> imageFromInputSource(const QumoScreenCaptureSourceInfo& source,
                                                             ZoSize maxSize);
  static std::shared_ptr<ZoCSizedImage> imageFromScreen(uint32_t displayId, ZoSize maxSize);
  static std::shared_ptr<ZoCSizedImage> imageFromWindow(uint32_t windowId, ZoSize maxSize);
  // The window's own picture; X draws no shadows, so both kinds are the same.
  static std::shared_ptr<platform::Image> newImageFromWindow(uint32_t windowId, bool withShadow);
  // The icon of the running application with process id `pid`, stretched
  // to `size` (its own size when that is zero); null when it has none.
  static std::shared_ptr<platform::Image> iconOfProcess(int32_t pid, ZoSize size);
  // The size a w x h picture is drawn at under `maxSize` (zero: its own).
  static ZoSize pictureSize(int width, int height, ZoSize maxSize);
  // A picture of exactly `size`, the image centred in it with its aspect
  // kept, the rest transparent. Null for a null image or an empty size.
  static std::shared_ptr<platform::Image> scaledImage(const std::shared_ptr<platform::Image>& image, ZoSize size);
};

}  // namespace zomirel::api
