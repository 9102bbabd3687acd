/*
 * Cuts, scales, converts and overlays BGRA pixel buffers, row by row or through libyuv. The two
 * functions that make a picture check their input first and answer null on failure, while the
 * overlay writes into a canvas the caller owns. Each of them locks the source read-only and the
 * target for writing around the pixel access, and no path returns between lock and unlock.
 */
#include "platform/capture/CaptureImage.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zomirel::platform::capture {

std::shared_ptr<PixelBuffer> CutAndScaleBGRA(PixelBuffer& source, const CaptureRect& rect, int width, int height) {
  if (rect.IsEmpty() || width <= 0 || height <= 0 || source.format() != kPixelFormat_32BGRA) return nullptr;
  if (rect.x < 0 || rect.y < 0 || rect.x + rect.width > source.width() || rect.y + rect.height > source.height()) {
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> out = PixelBuffer::Create(width, height, kPixelFormat_32BGRA);
  if (!out) return nullptr;
  source.Lock(kPixelBufferLock_ReadOnly);
  out->Lock(0);
  const int src_stride = static_cast<int>(source.BytesPerRowOfPlane(0));
  // Four bytes per pixel: with a stride of 400, a rectangle at (10, 2) starts at byte 2 * 400 + 10
  // * 4 = 840. The row offset is widened before multiplying so that it is not limited to int.
  const uint8_t* src = source.BaseAddressOfPlane(0) + static_cast<ptrdiff_t>(rect.y) * src_stride + rect.x * 4;
  const int result =
      libyuv::ARGBScale(src, src_stride, rect.width, rect.height, out->BaseAddressOfPlane(0),
                        static_cast<int>(out->BytesPerRowOfPlane(0)), width, height, libyuv::kFilterBilinear);
  out->Unlock(0);
  source.Unlock(kPixelBufferLock_ReadOnly);
  return result == 0 ? out : nullptr;
}

std::shared_ptr<PixelBuffer> ConvertBGRAToNV12(PixelBuffer& source, PixelBufferPool* pool) {
  // Chroma is stored once per 2x2 block, so an odd last column or row is dropped: 1921 becomes
  // 1920. A side of 1 becomes 0 and gives null.
  const int width = source.width() & ~1;
  const int height = source.height() & ~1;
  if (width <= 0 || height <= 0 || source.format() != kPixelFormat_32BGRA) return nullptr;
  std::shared_ptr<PixelBuffer> out;
  if (pool && pool->width() == width && pool->height() == height) out = pool->CreatePixelBuffer();
  // Reached without a pool, when the pool's size differs, or when the pool yields no buffer.
  if (!out) out = PixelBuffer::Create(width, height, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!out) return nullptr;
  const int half = width / 2;
  // Planar chroma first; one row pair at a time keeps it in cache.
  std::vector<uint8_t> u(static_cast<size_t>(half)), v(static_cast<size_t>(half));
  source.Lock(kPixelBufferLock_ReadOnly);
  out->Lock(0);
  const int src_stride = static_cast<int>(source.BytesPerRowOfPlane(0));
  const int y_stride = static_cast<int>(out->BytesPerRowOfPlane(0));
  const int uv_stride = static_cast<int>(out->BytesPerRowOfPlane(1));
  bool ok = true;
  for (int row = 0; row < height && ok; row += 2) {
    // Two source rows give two luma rows and one row of half-width U and V. For row 4, luma goes
    // to rows 4 and 5, and the merged pairs go to chroma row 2. A failure ends the loop, but the
    // buffers are still unlocked below.
    ok = libyuv::ARGBToJ420(source.BaseAddressOfPlane(0) + static_cast<ptrdiff_t>(row) * src_stride, src_stride,
                            out->BaseAddressOfPlane(0) + static_cast<ptrdiff_t>(row) * y_stride, y_stride, u.data(),
                            half, v.data(), half, width, 2) == 0;
    libyuv::MergeUVPlane(u.data(), half, v.data(), half,
                         out->BaseAddressOfPlane(1) + static_cast<ptrdiff_t>(row / 2) * uv_stride, uv_stride, half, 1);
  }
  out->Unlock(0);
  source.Unlock(kPixelBufferLock_ReadOnly);
  return ok ? out : nullptr;
}

void BlitBGRA(PixelBuffer& source, PixelBuffer& canvas, int x, int y) {
  // The overlap in canvas coordinates. A 20-pixel-wide source at x = -5 covers canvas columns 0 to
  // 14, and reading starts at its column 5, which is left - x.
  const int left = std::max(0, x);
  const int top = std::max(0, y);
  const int right = std::min(canvas.width(), x + source.width());
  const int bottom = std::min(canvas.height(), y + source.height());
  if (right <= left || bottom <= top) return;
  source.Lock(kPixelBufferLock_ReadOnly);
  canvas.Lock(0);
  const size_t src_stride = source.BytesPerRowOfPlane(0);
  const size_t dst_stride = canvas.BytesPerRowOfPlane(0);
  for (int row = top; row < bottom; ++row) {
    const uint32_t* src =
        reinterpret_cast<const uint32_t*>(source.BaseAddressOfPlane(0) + (row - y) * src_stride) + (left - x);
    uint32_t* dst = reinterpret_cast<uint32_t*>(canvas.BaseAddressOfPlane(0) + row * dst_stride) + left;
    // The top byte of the little-endian word is alpha; setting it makes the copied pixel opaque
    // without blending.
    for (int col = 0; col < right - left; ++col) dst[col] = src[col] | 0xFF000000u;
  }
  canvas.Unlock(0);
  source.Unlock(kPixelBufferLock_ReadOnly);
}

}  // namespace zomirel::platform::capture
