// What a camera's driver hands over, turned into the full-range NV12 ('420f')
// buffers the capture session delivers. Kept apart from the device code so
// that tests feed synthetic buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/video/PixelBuffer.h"

namespace zomirel::platform::capture {

// Packed 4:2:2 (Y0 U Y1 V) into an NV12 buffer of the same size (even sides).
// A limited-range source (16..235 luma, 16..240 chroma, what drivers send
// unless they say otherwise) is stretched to full range on the way. False
// when the sizes differ, the stride is shorter than a row of `width` pixels
// or the buffer is not NV12. `yuyv` holds `height` rows of `stride` bytes.
bool ConvertYuyvToNV12(const uint8_t* yuyv, int stride, int width, int height, bool limited_range, PixelBuffer* nv12);

// One motion-JPEG picture (full range, as JPEG is) into an NV12 buffer of
// its size. False for a picture that does not decode or has another size.
bool ConvertMjpegToNV12(const uint8_t* jpeg, size_t size, PixelBuffer* nv12);

}  // namespace zomirel::platform::capture
