// Pixel work of screen and window capture, over libyuv: cutting and scaling
// BGRA pictures, and BGRA to full-range NV12 ('420f').
#pragma once

#include <memory>

#include "platform/video/PixelBuffer.h"

namespace zomirel::platform::capture {

struct CaptureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool IsEmpty() const { return width <= 0 || height <= 0; }
};

// The part of `source` (BGRA) inside `rect` (top-left origin, already within
// the picture), scaled to `width` x `height`. Null for an empty rectangle or
// size.
std::shared_ptr<PixelBuffer> CutAndScaleBGRA(PixelBuffer& source, const CaptureRect& rect, int width, int height);

// A BGRA picture as full-range NV12 of its size rounded down to even sides.
// `pool` (may be null) supplies the buffer when its size matches.
std::shared_ptr<PixelBuffer> ConvertBGRAToNV12(PixelBuffer& source, PixelBufferPool* pool = nullptr);

// Copies `source` (BGRA) onto `canvas` (BGRA) with its top-left corner at
// (x, y), clipped to the canvas; alpha is taken as opaque.
void BlitBGRA(PixelBuffer& source, PixelBuffer& canvas, int x, int y);

}  // namespace zomirel::platform::capture
