// Copies a packed read-back (ZoCRGB2YUVOutput) into the planes of a pixel
// buffer whose rows may be padded. copyTextureData: the caller provides a
// source of at least W x H x 3 / 2 bytes (plus the strides) and a buffer of
// that layout. copyPackedPicture takes a read-back packed at a size rounded
// up past the picture and checks the buffer itself.
#pragma once

#include <cstddef>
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
  // The picture of `size` out of planes laid out at `packedSize` (each side
  // at least as large; the picture at the top left of each plane, rows of
  // the packed width), into the planes given with their row strides. Format
  // 1, 2 or 3 (one plane of BGRA rows); any other copies nothing.
  static void copyPackedPlanes(const uint8_t* source, ZoSize size, ZoSize packedSize, int64_t format,
                               uint8_t* const planes[3], const size_t strides[3]);
  // The same into a pixel buffer of the format's layout holding at least
  // `size`. False, with nothing copied, for a null source, another layout, a
  // buffer or packing smaller than the picture, or a lock that fails.
  static bool copyPackedPicture(const uint8_t* source, ZoSize size, ZoSize packedSize, int64_t format,
                                platform::PixelBuffer* pixelBuffer);
};

}  // namespace zomirel
