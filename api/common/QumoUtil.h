// Turns the API's video resolution codes into encode sizes, and moves the
// planes of a pixel buffer to and from one tightly packed byte block (the
// form in which frames are exchanged with the application).
//
// Packed layouts: I420 is Y, Cb, Cr; NV12 is luma, then interleaved chroma;
// BGRA and 32-bit ARGB are one plane of 4 bytes a pixel. Chroma planes of an
// odd-sized picture have ceil(h / 2) rows, as the buffers hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/video/PixelBuffer.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel::api {

class QumoUtil {
 public:
  QumoUtil() = delete;

  // Size used for every code not in the table.
  static constexpr ZoSize kDefaultResolutionSize{640, 360};

  // The code's landscape size aligned to 16, turned upright when
  // `isPortrait`; `fixByScreenAspectRatio` is accepted and not consulted.
  static ZoSize videoSizeByResolution(int64_t resolution, bool isPortrait, bool fixByScreenAspectRatio);
  static ZoSize videoSizeByResolution(int64_t resolution, bool isPortrait) {
    return videoSizeByResolution(resolution, isPortrait, false);
  }
  static ZoSize videoSizeBySize(ZoSize size) { return getAlignd16SizeWithSize(size); }
  // Sides truncated to whole pixels, then aligned to 16.
  static ZoSize getAlignd16SizeWithSize(ZoSize size);

  static bool isiOSAppExtension() { return false; }
};

}  // namespace zomirel::api
