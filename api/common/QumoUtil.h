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
#include <optional>
#include <span>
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

  // One plane of a tightly packed picture.
  struct PackedPlane {
    size_t rowBytes = 0;
    size_t rows = 0;
  };
  // The planes of a packed `width` x `height` picture in a pixel format:
  // I420 and NV12 ('f420', 'y420', '420f', '420v') and BGRA. Empty for any
  // other format or a size below 1.
  static std::vector<PackedPlane> packedPlanes(uint32_t pixelFormat, int width, int height);
  // Bytes of such a picture: the planes' sum; w x h x 4 for 32-bit ARGB;
  // (w x h x 3) / 2 for a format without a packed layout.
  static size_t packedSize(uint32_t pixelFormat, int width, int height);

  // The buffer's planes packed; a format without a packed layout (32-bit
  // ARGB among them) gives zeros of the packed size. Null for a null buffer
  // or one that cannot be locked.
  static std::optional<std::vector<uint8_t>> copyDataFromPixelBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer);
  // Packed bytes into the buffer's planes. False, and the buffer untouched,
  // for a null buffer, a length other than the buffer's packed size or a
  // format without a packed layout.
  static bool copyData(std::span<const uint8_t> data, const std::shared_ptr<platform::PixelBuffer>& buffer);

  // The plane's rows, `planeWidth` bytes of each, to `*write`, which moves
  // past them. The caller holds the buffer locked and `*write` has room for
  // plane height x `planeWidth` bytes; a row longer than the stride is cut.
  static void copyPixelBuffer2dataPtr(uint8_t** write, platform::PixelBuffer* buffer, int32_t planeIndex,
                                      size_t planeWidth);
  // Plane-height rows of `planeWidth` bytes from `read` into the plane;
  // answers the bytes consumed. Same conditions as above, reversed.
  static size_t copyData(const uint8_t* read, platform::PixelBuffer* buffer, int32_t planeIndex, size_t planeWidth);

  static bool isiOSAppExtension() { return false; }
};

}  // namespace zomirel::api
