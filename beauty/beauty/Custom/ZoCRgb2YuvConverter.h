// Copies a packed read-back (ZoCRGB2YUVOutput) into the planes of a pixel
// buffer whose rows may be padded. The caller provides a source of at least
// W x H x 3 / 2 bytes (plus the strides) and a buffer of that layout.
#pragma once

#include <cstdint>

#include "platform/video/PixelBuffer.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoCRgb2YuvConverter {
 public:
  // Format 1 (NV12) or 2 (I420); any other copies nothing. `stride`: bytes
  // after each framebuffer row of the source beyond 4W (0 when tightly
  // packed).
  static void copyTextureData(const uint8_t* source, platform::PixelBuffer* pixelBuffer, ZoSize bufferSize,
                              int64_t format, uint32_t stride);
  // One plane of `height` rows of `width` bytes, `blockPerRow` rows per
  // framebuffer row; answers the source bytes consumed.
  static uint32_t copyBufferFrom(const uint8_t* source, platform::PixelBuffer* pixelBuffer, size_t plane,
                                 uint32_t width, uint32_t height, uint32_t blockPerRow, uint32_t stride);
};

}  // namespace zomirel
