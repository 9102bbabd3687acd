/*
 * Lists the displays and windows that can be shared and makes their pictures, process icons and
 * letter-boxed copies from what the X server returns. A list entry carries its ID as decimal text,
 * which imageFromInputSource() parses back before it takes the screen or the window path. Both
 * paths copy the server's buffer into a packed BGRA image and attach a fitted size, leaving the
 * pixels unscaled. windowList() uses the same path as a filter, so listing costs one grab per
 * candidate window. Pictures that cannot be had come back as null.
 */
#include "api/common/ZoCScreenCaptureHelper.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "api/common/ZoCScreenAndEnc.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel::api {

namespace {

using platform::capture::XWindowServer;

std::shared_ptr<platform::Image> HelperImageOf(const std::shared_ptr<platform::PixelBuffer>& picture) {
  // Null passes straight through, so callers can wrap a server call without checking it. Other
  // formats are refused because the copy assumes four bytes per pixel in plane 0.
  if (!picture || picture->format() != platform::kPixelFormat_32BGRA) return nullptr;
  const int width = picture->width();
  const int height = picture->height();
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  picture->Lock(platform::kPixelBufferLock_ReadOnly);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int row = 0; row < height; ++row) {
    // The source may pad its rows while the target is packed, so each row is copied by itself.
    std::memcpy(bgra.data() + row_bytes * static_cast<size_t>(row),
                picture->BaseAddressOfPlane(0) + picture->BytesPerRowOfPlane(0) * static_cast<size_t>(row), row_bytes);
  }
  picture->Unlock(platform::kPixelBufferLock_ReadOnly);
  return platform::Image::FromBgra(width, height, std::move(bgra));
}

std::shared_ptr<ZoCSizedImage> HelperSized(std::shared_ptr<platform::Image> image, ZoSize maxSize) {
  if (!image) return nullptr;
  auto sized = std::make_shared<ZoCSizedImage>();
  // Must precede the move below, which empties the pointer it reads. The size is advice for
  // display; the image keeps its full resolution.
  sized->size = ZoCScreenCaptureHelper::pictureSize(image->width, image->height, maxSize);
  sized->image = std::move(image);
  return sized;
}

// The whole text has to be a decimal number of 32 bits: "", "-1", "12a" and "4294967296" all fail.
// For "12a" the 12 has already been written to id, so callers must look at the result first.
bool HelperParseId(const std::optional<std::string>& text, uint32_t* id) {
  if (!text) return false;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, *id);
  return error == std::errc() && at == end;
}

}  // namespace

std::vector<QumoScreenCaptureSourceInfo> ZoCScreenCaptureHelper::screenList() {
  std::vector<QumoScreenCaptureSourceInfo> list;
  for (const platform::capture::DisplayInfo& display : XWindowServer::Displays()) {
    if (list.size() == kMaxDisplays) break;
    QumoScreenCaptureSourceInfo source;
    source.type = QumoScreenCaptureSourceTypeScreen;
    source.sourceId = std::to_string(display.id);
    if (!display.name.empty()) source.sourceName = display.name;
    list.push_back(std::move(source));
  }
  return list;
}

// For example "Notes-editor(42)", or "editor(42)" when the window has no name of its own.
std::string ZoCScreenCaptureHelper::sourceNameOf(const ZoWindowInfo& info) {
  const std::string pid = "(" + std::to_string(info.ownerPID) + ")";
  if (info.name.empty()) return info.ownerName + pid;
  return info.name + "-" + info.ownerName + pid;
}

std::vector<QumoScreenCaptureSourceInfo> ZoCScreenCaptureHelper::windowList() {
  std::vector<QumoScreenCaptureSourceInfo> list;
  for (const platform::capture::WindowInfo& window : XWindowServer::Windows(false)) {
    auto dict = std::make_shared<const ZoWindowInfo::Dict>(ZoWindowInfo::DictFrom(window));
    const std::shared_ptr<ZoWindowInfo> info = ZoWindowInfo::newWithDict(*dict);
    // Windows on other layers are dropped here, before the costly grab below.
    if (info->layerNumber != 0) continue;
    QumoScreenCaptureSourceInfo source;
    source.type = QumoScreenCaptureSourceTypeWindow;
    source.sourceName = sourceNameOf(*info);
    source.sourceId = std::to_string(info->number);
    source.extInfo = dict;
    // A window without a picture (unmapped, or too small to show) is left out.
    const std::shared_ptr<ZoCSizedImage> picture = imageFromInputSource(source, ZoSize{0, 0});
    // A maxSize of zero gives an empty fitted size but still a picture, so the test reads the
    // image's own dimensions.
    if (!picture || picture->image->width <= 1 || picture->image->height <= 1) continue;
    list.push_back(std::move(source));
  }
  return list;
}

std::shared_ptr<ZoCSizedImage> ZoCScreenCaptureHelper::imageFromInputSource(const QumoScreenCaptureSourceInfo& source,
                                                                            ZoSize maxSize) {
  uint32_t id = 0;
  if (!HelperParseId(source.sourceId, &id)) return nullptr;
  if (source.type == QumoScreenCaptureSourceTypeScreen) return imageFromScreen(id, maxSize);
  if (source.type == QumoScreenCaptureSourceTypeWindow) return imageFromWindow(id, maxSize);
  return nullptr;
}

std::shared_ptr<ZoCSizedImage> ZoCScreenCaptureHelper::imageFromScreen(uint32_t displayId, ZoSize maxSize) {
  platform::capture::CaptureRect bounds;
  if (!XWindowServer::DisplayBounds(displayId, &bounds)) return nullptr;
  return HelperSized(HelperImageOf(XWindowServer::ImageOfScreen(bounds, false)), maxSize);
}

std::shared_ptr<ZoCSizedImage> ZoCScreenCaptureHelper::imageFromWindow(uint32_t windowId, ZoSize maxSize) {
  return HelperSized(newImageFromWindow(windowId, true), maxSize);
}

std::shared_ptr<platform::Image> ZoCScreenCaptureHelper::newImageFromWindow(uint32_t windowId, bool /*withShadow*/) {
  return HelperImageOf(XWindowServer::ImageOfWindow(windowId));
}

// Shrinks to fit and does not enlarge. 1920x1080 within 320x200 has ratios 6 and 5.4; the larger
// one is used for both sides, giving 320x180. A zero limit yields an empty size and also avoids
// the division by zero.
ZoSize ZoCScreenCaptureHelper::pictureSize(int width, int height, ZoSize maxSize) {
  if (maxSize.width == 0 || maxSize.height == 0) return ZoSize{};
  const double rw = width / maxSize.width;
  const double rh = height / maxSize.height;
  if (rw <= 1 && rh <= 1) return ZoSize{static_cast<double>(width), static_cast<double>(height)};
  const double r = std::max(rw, rh);
  return ZoSize{std::trunc(width / r), std::trunc(height / r)};
}

std::shared_ptr<platform::Image> ZoCScreenCaptureHelper::iconOfProcess(int32_t pid, ZoSize size) {
  std::shared_ptr<platform::Image> icon = HelperImageOf(XWindowServer::IconOfProcess(pid));
  const int width = static_cast<int>(size.width);
  const int height = static_cast<int>(size.height);
  // A size below one pixel means the icon's own size, and a match needs no copy. Otherwise the
  // icon is scaled to exactly the given sides, whatever its proportions.
  if (!icon || width <= 0 || height <= 0 || (icon->width == width && icon->height == height)) return icon;
  return icon->Scaled(width, height);
}

std::shared_ptr<platform::Image> ZoCScreenCaptureHelper::scaledImage(const std::shared_ptr<platform::Image>& image,
                                                                     ZoSize size) {
  if (!image || image->width <= 0 || image->height <= 0) return nullptr;
  const int width = static_cast<int>(size.width);
  const int height = static_cast<int>(size.height);
  if (width <= 0 || height <= 0) return nullptr;
  const ZoRect dest = ZoCScreenAndEnc::aspectFitRect(
      ZoSize{static_cast<double>(image->width), static_cast<double>(image->height)},
      ZoRect{0, 0, static_cast<double>(width), static_cast<double>(height)});
  // Whole pixels: the nearest edges of the fitted rectangle.
  const int left = static_cast<int>(std::lround(dest.x));
  const int top = static_cast<int>(std::lround(dest.y));
  // Both edges are rounded, not the length: a top of 16.25 with height 32.5 ends at 48.75, so rows
  // 16 to 49 give 33. The min keeps the copy below inside the target.
  const int dw = std::min(width - left, static_cast<int>(std::lround(dest.x + dest.width)) - left);
  const int dh = std::min(height - top, static_cast<int>(std::lround(dest.y + dest.height)) - top);
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  // A very thin image can round to no rows at all. The result is then a fully transparent picture
  // of the requested size, not null.
  std::shared_ptr<platform::Image> scaled = dw > 0 && dh > 0 ? image->Scaled(dw, dh) : nullptr;
  if (scaled) {
    for (int row = 0; row < dh; ++row) {
      // The target offset counts whole target rows plus the left margin, while source rows are dw
      // pixels long. Bytes outside the fitted area stay zero and form the transparent bars.
      std::memcpy(bgra.data() + (static_cast<size_t>(top + row) * width + left) * 4,
                  scaled->bgra.data() + static_cast<size_t>(row) * dw * 4, static_cast<size_t>(dw) * 4);
    }
  }
  return platform::Image::FromBgra(width, height, std::move(bgra));
}

}  // namespace zomirel::api
