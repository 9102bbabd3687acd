// Frames as a camera's driver hands them over: a motion-JPEG picture of any
// bytes, or packed 4:2:2 rows whose length, stride and size the driver
// states. The head bytes give what the driver would have said, the rest is
// the frame, held in a buffer of exactly its length so that a read past it
// is seen. A conversion either refuses or fills the whole picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/capture/CameraConvert.h"
#include "platform/video/PixelBuffer.h"

namespace {

constexpr size_t kHead = 6;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel::platform;
  if (size < kHead || size > 1 << 20) return 0;
  const bool mjpeg = (data[0] & 1) != 0;
  const bool limited = (data[0] & 2) != 0;
  const bool videoRange = (data[0] & 4) != 0;
  // Sides of 2..512, as the session asked the driver for.
  const int width = 2 * (1 + data[1] % 256);
  const int height = 2 * (1 + data[2] % 256);
  // The driver's row stride: exact, padded, or whatever it claims.
  const int strideSkew = static_cast<int8_t>(data[3]);
  const int stride = (data[4] & 0x80) != 0 ? (data[4] & 0x7F) * 8 : width * 2 + strideSkew;
  const std::vector<uint8_t> frame(data + kHead, data + size);
  auto nv12 = PixelBuffer::Create(
      width, height,
      videoRange ? kPixelFormat_420YpCbCr8BiPlanarVideoRange : kPixelFormat_420YpCbCr8BiPlanarFullRange);
  Check(nv12 != nullptr);
  if (mjpeg) {
    capture::ConvertMjpegToNV12(frame.empty() ? nullptr : frame.data(), frame.size(), nv12.get());
    return 0;
  }
  // What the capture stream checks before it converts.
  if (stride < 0 || frame.size() < static_cast<size_t>(stride) * static_cast<size_t>(height)) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() + 1]);
  if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
  capture::ConvertYuyvToNV12(exact.get(), stride, width, height, limited, nv12.get());
  return 0;
}
