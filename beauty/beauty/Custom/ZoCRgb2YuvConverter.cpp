/*
 * Copies NV12, I420 or BGRA pixels from one packed block of bytes into the planes of a pixel
 * buffer, row by row where the two sides have different row lengths. There are two routes.
 * copyTextureData reads planes laid into framebuffer rows of four bytes per pixel and steps over
 * the stride after each such row; copyBufferFrom answers how far the source moved, so that the
 * next plane can start there. copyPackedPicture checks and locks the buffer once, then
 * copyPackedPlanes finds each plane from the packed size alone.
 */
#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"

#include <cstring>

#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"

namespace zomirel {

void ZoCRgb2YuvConverter::copyTextureData(const uint8_t* source, platform::PixelBuffer* pixelBuffer, ZoSize bufferSize,
                                          int64_t format, uint32_t stride) {
  if (source == nullptr || pixelBuffer == nullptr) return;
  const auto w = static_cast<uint32_t>(bufferSize.width);
  const auto h = static_cast<uint32_t>(bufferSize.height);
  // Odd sizes round down: a width of 5 gives 2 chroma columns.
  const auto half_w = static_cast<uint32_t>(bufferSize.width * 0.5);
  const auto half_h = static_cast<uint32_t>(bufferSize.height * 0.5);
  if (format == kZoCDataTypeNV12) {
    // A framebuffer row holds 4W bytes, so four luma rows fit in it, and so do four interleaved
    // chroma rows.
    const uint8_t* next = source + copyBufferFrom(source, pixelBuffer, 0, w, h, 4, stride);
    copyBufferFrom(next, pixelBuffer, 1, w, half_h, 4, stride);
  } else if (format == kZoCDataTypeI420) {
    const uint8_t* next = source + copyBufferFrom(source, pixelBuffer, 0, w, h, 4, stride);
    // Rows of W / 2 bytes fit eight to a framebuffer row.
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
    // The stride follows only the last plane row of a framebuffer row. With U 180 rows high and
    // eight rows to each, U ends 4 rows into a framebuffer row, so V starts at k = 180 and skips
    // its first stride after 4 rows, at k = 183.
    if ((k + 1) % blockPerRow == 0) source += stride;
    source += width;
    destination += pitch;
    ++k;
  }
  // Chroma starts on a new framebuffer row, so the unused luma places of the last one are passed
  // over: 270 rows leave 270 % 4 = 2, which skips 2 more widths and the stride.
  if (plane == 0 && height % 4 != 0) source += (4 - height % 4) * width + stride;
  pixelBuffer->Unlock(0);
  return static_cast<uint32_t>(source - start);
}

namespace {

// `rows` rows of `rowBytes` from rows `sourceStride` apart into rows
// `destinationStride` apart: one copy when both are as long as the row.
void ConverterCopyRows(uint8_t* destination, size_t destinationStride, const uint8_t* source, size_t sourceStride,
                       size_t rowBytes, size_t rows) {
  if (destinationStride == rowBytes && sourceStride == rowBytes) {
    std::memcpy(destination, source, rowBytes * rows);
    return;
  }
  for (size_t row = 0; row < rows; ++row) {
    std::memcpy(destination + row * destinationStride, source + row * sourceStride, rowBytes);
  }
}

// Answers 0 for a data type that has no layout here, which copyPackedPicture takes as a refusal.
uint32_t ConverterPixelFormat(int64_t format) {
  switch (format) {
    case kZoCDataTypeNV12:
      return platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
    case kZoCDataTypeI420:
      return platform::kPixelFormat_420YpCbCr8PlanarFullRange;
    case kZoCDataTypeBGRA:
      return platform::kPixelFormat_32BGRA;
    default:
      return 0;
  }
}

}  // namespace

void ZoCRgb2YuvConverter::copyPackedPlanes(const uint8_t* source, ZoSize size, ZoSize packedSize, int64_t format,
                                           uint8_t* const planes[3], const size_t strides[3]) {
  const auto w = static_cast<size_t>(size.width);
  const auto h = static_cast<size_t>(size.height);
  const auto pw = static_cast<size_t>(packedSize.width);
  const auto ph = static_cast<size_t>(packedSize.height);
  if (format == kZoCDataTypeBGRA) {
    ConverterCopyRows(planes[0], strides[0], source, pw * 4, w * 4, h);
    return;
  }
  if (format != kZoCDataTypeNV12 && format != kZoCDataTypeI420) return;
  ConverterCopyRows(planes[0], strides[0], source, pw, w, h);
  // The packed height counts here, not the picture's: 1920x1080 packed at 1920x1088 has its chroma
  // at byte 2088960, after 8 spare luma rows.
  source += pw * ph;
  if (format == kZoCDataTypeNV12) {
    ConverterCopyRows(planes[1], strides[1], source, pw, w, h / 2);
    return;
  }
  ConverterCopyRows(planes[1], strides[1], source, pw / 2, w / 2, h / 2);
  source += (pw / 2) * (ph / 2);
  ConverterCopyRows(planes[2], strides[2], source, pw / 2, w / 2, h / 2);
}

bool ZoCRgb2YuvConverter::copyPackedPicture(const uint8_t* source, ZoSize size, ZoSize packedSize, int64_t format,
                                            platform::PixelBuffer* pixelBuffer) {
  if (source == nullptr || pixelBuffer == nullptr) return false;
  const uint32_t pixelFormat = ConverterPixelFormat(format);
  if (pixelFormat == 0 || pixelBuffer->format() != pixelFormat) return false;
  // Sizes below 1 are refused here, before copyPackedPlanes casts them to unsigned values.
  if (size.width < 1 || size.height < 1 || pixelBuffer->width() < static_cast<int>(size.width) ||
      pixelBuffer->height() < static_cast<int>(size.height)) {
    return false;
  }
  if (packedSize.width < size.width || packedSize.height < size.height) return false;
  if (pixelBuffer->Lock(0) != platform::kMediaSuccess) return false;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  size_t strides[3] = {0, 0, 0};
  // Addresses and pitches are taken under the lock and used up before Unlock.
  for (size_t plane = 0; plane < pixelBuffer->PlaneCount() && plane < 3; ++plane) {
    planes[plane] = pixelBuffer->BaseAddressOfPlane(plane);
    strides[plane] = pixelBuffer->BytesPerRowOfPlane(plane);
  }
  copyPackedPlanes(source, size, packedSize, format, planes, strides);
  pixelBuffer->Unlock(0);
  return true;
}

}  // namespace zomirel
