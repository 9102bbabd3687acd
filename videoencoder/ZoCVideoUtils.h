// Creates, wraps, copies and converts the pixel buffers of the video
// pipeline in its three formats. Stateless: every call may run on any thread,
// as long as nobody writes to a buffer while it is being read.
//
// Format codes: 1 NV12 ('420f', '420v'), 2 I420 ('f420', 'y420'), 3 BGRA
// ('BGRA' and 32-bit ARGB), 0 anything else. Conversions between NV12 and
// BGRA use the full-range BT.601 matrix (Y, Cb, Cr over 0..255, chroma
// centred on 128).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/video/MediaTypes.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel {

class ZoCVideoUtils {
 public:
  static constexpr int32_t kFormatOther = 0;
  static constexpr int32_t kFormatNV12 = 1;
  static constexpr int32_t kFormatI420 = 2;
  static constexpr int32_t kFormatBGRA = 3;

  // Duration 1 / the time's scale, presented at `time`; null for a null
  // buffer.
  static std::shared_ptr<platform::SampleBuffer> createSampleBufferFromPixelBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime time);
  // A new buffer of code 1 ('420f'), 2 ('f420') or 3 ('BGRA'), 1/30 s long,
  // presented at the uptime in ms; null for any other code or size.
  static std::shared_ptr<platform::SampleBuffer> createSampleBufferWithFormat(int32_t format, double width,
                                                                              double height);
  // One buffer from a pool made for the call; null, logged, on failure.
  // `any_size` lets odd sides of 4:2:0 formats through (chroma rounded up).
  static std::shared_ptr<platform::PixelBuffer> createPixelBuffer(int width, int height, uint32_t pixel_format,
                                                                  bool any_size = false);
  static int32_t formatOfPixelBuffer(const platform::PixelBuffer* buffer);

  // Same format: a plain copy; NV12 to BGRA and back: converted. Any other
  // pair, or sizes that differ, is left alone.
  static void copyPixelBuffer(platform::PixelBuffer* source, platform::PixelBuffer* destination);
  // Plane by plane while the layouts agree; nothing for one buffer twice or
  // differing pixel formats.
  static void copyPixelBufferToSame(platform::PixelBuffer* source, platform::PixelBuffer* destination);
  // False, logged, when the conversion fails.
  static bool copyNv12BufferToBgra(platform::PixelBuffer* nv12, platform::PixelBuffer* bgra);
  static bool copyBgraBufferToNv12(platform::PixelBuffer* bgra, platform::PixelBuffer* nv12);
  // Same size required; chroma interleaved Cb first.
  static void copyI420BufferToNv12(platform::PixelBuffer* i420, platform::PixelBuffer* nv12);
  // An I420 buffer copied into a new '420v' buffer; any other one shared.
  static std::shared_ptr<platform::PixelBuffer> retainImageSupportedBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer);
  // A BGRA picture of an NV12, I420 or BGRA buffer, first row at the top;
  // null for any other format or when no buffer can be made.
  static std::shared_ptr<platform::PixelBuffer> imageFromPixelBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer);
  // The plane's rows, `row_bytes` of each, packed into `destination`. The
  // caller holds the buffer locked; a row wider than the plane's stride is cut
  // to it.
  static void copyPixelBufferAtPlane(platform::PixelBuffer* buffer, size_t plane, uint8_t* destination,
                                     size_t row_bytes);
};

}  // namespace zomirel
