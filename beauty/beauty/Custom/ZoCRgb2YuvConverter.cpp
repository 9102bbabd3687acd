#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"

#include <cstring>

#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"

namespace zomirel {

void ZoCRgb2YuvConverter::copyTextureData(const uint8_t* source, platform::PixelBuffer* pixelBuffer, ZoSize bufferSize,
                                          int64_t format, uint32_t stride) {
  if (source == nullptr || pixelBuffer == nullptr) return;
  const auto w = static_cast<uint32_t>(bufferSize.width);
  const auto h = static_cast<uint32_t>(bufferSize.height);
  const auto half_w = static_cast<uint32_t>(bufferSize.width * 0.5);
  const auto half_h = static_cast<uint32_t>(bufferSize.height * 0.5);
  if (format == kZoCDataTypeNV12) {
    const uint8_t* next = source + copyBufferFrom(source, pixelBuffer, 0, w, h, 4, stride);
    copyBufferFrom(next, pixelBuffer, 1, w, half_h, 4, stride);
  } else if (format == kZoCDataTypeI420) {
    const uint8_t* next = source + copyBufferFrom(source, pixelBuffer, 0, w, h, 4, stride);
    next += copyBufferFrom(next, pixelBuffer, 1, half_w, half_h, 8, stride);
    copyBufferFrom(next, pixelBuffer, 2, half_w, half_h, 8, stride);
  }
}

uint32_t ZoCRgb2YuvConverter::copyBufferFrom(const uint8_t* source, platform::PixelBuffer* pixelBuffer, size_t plane,
                                             uint32_t width, uint32_t height, uint32_t blockPerRow, uint32_t stride) {
  if (pixelBuffer->Lock(0) != platform::kMediaSuccess) return 0;
  uint8_t* destination = pixelBuffer->BaseAddressOfPlane(plane);
  const size_t pitch = pixelBuffer->BytesPerRowOfPlane(plane);
  const uint8_t* start = source;
  // The V plane continues the U plane's count of rows per framebuffer row.
  uint32_t k = plane == 2 ? height : 0;
  for (uint32_t row = 0; row < height && destination != nullptr; ++row) {
    std::memcpy(destination, source, width);
    if ((k + 1) % blockPerRow == 0) source += stride;
    source += width;
    destination += pitch;
    ++k;
  }
  if (plane == 0 && height % 4 != 0) source += (4 - height % 4) * width + stride;
  pixelBuffer->Unlock(0);
  return static_cast<uint32_t>(source - start);
}

}  // namespace zomirel
