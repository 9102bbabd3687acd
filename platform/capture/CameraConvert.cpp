#include "platform/capture/CameraConvert.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace zomirel::platform::capture {

namespace {

// Limited to full range in 15-bit fixed point: 255/219 for luma, 255/224 for
// chroma, rounded.
constexpr int32_t kLumaGain = 38155;
constexpr int32_t kChromaGain = 37303;

inline uint8_t ClampToByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Plain loops the compiler turns into vector code.
void StretchLumaRow(uint8_t* row, int count) {
  for (int i = 0; i < count; ++i) row[i] = ClampToByte(((row[i] - 16) * kLumaGain + 16384) >> 15);
}

void StretchChromaRow(uint8_t* row, int count) {
  for (int i = 0; i < count; ++i) row[i] = ClampToByte((((row[i] - 128) * kChromaGain + 16384) >> 15) + 128);
}

bool IsNV12(const PixelBuffer& buffer) {
  return buffer.format() == kPixelFormat_420YpCbCr8BiPlanarFullRange ||
         buffer.format() == kPixelFormat_420YpCbCr8BiPlanarVideoRange;
}

}  // namespace

bool ConvertYuyvToNV12(const uint8_t* yuyv, int stride, int width, int height, bool limited_range,
                       PixelBuffer* nv12) {
  if (!yuyv || !nv12 || !IsNV12(*nv12) || nv12->width() != width || nv12->height() != height) return false;
  if (nv12->Lock(0) != kMediaSuccess) return false;
  uint8_t* y_plane = nv12->BaseAddressOfPlane(0);
  uint8_t* uv_plane = nv12->BaseAddressOfPlane(1);
  const int y_stride = static_cast<int>(nv12->BytesPerRowOfPlane(0));
  const int uv_stride = static_cast<int>(nv12->BytesPerRowOfPlane(1));
  // In strips of two rows, so the stretch finds the rows still in cache.
  bool ok = true;
  for (int row = 0; row < height && ok; row += 2) {
    uint8_t* y_rows = y_plane + static_cast<ptrdiff_t>(row) * y_stride;
    uint8_t* uv_row = uv_plane + static_cast<ptrdiff_t>(row / 2) * uv_stride;
    ok = libyuv::YUY2ToNV12(yuyv + static_cast<ptrdiff_t>(row) * stride, stride, y_rows, y_stride, uv_row, uv_stride,
                            width, 2) == 0;
    if (ok && limited_range) {
      StretchLumaRow(y_rows, width);
      StretchLumaRow(y_rows + y_stride, width);
      StretchChromaRow(uv_row, width);
    }
  }
  nv12->Unlock(0);
  return ok;
}

bool ConvertMjpegToNV12(const uint8_t* jpeg, size_t size, PixelBuffer* nv12) {
  if (!jpeg || size == 0 || !nv12 || !IsNV12(*nv12)) return false;
  int width = 0;
  int height = 0;
  if (libyuv::MJPGSize(jpeg, size, &width, &height) != 0) return false;
  if (width != nv12->width() || height != nv12->height()) return false;
  if (nv12->Lock(0) != kMediaSuccess) return false;
  const int result = libyuv::MJPGToNV12(jpeg, size, nv12->BaseAddressOfPlane(0),
                                        static_cast<int>(nv12->BytesPerRowOfPlane(0)), nv12->BaseAddressOfPlane(1),
                                        static_cast<int>(nv12->BytesPerRowOfPlane(1)), width, height, width, height);
  nv12->Unlock(0);
  return result == 0;
}

}  // namespace zomirel::platform::capture
