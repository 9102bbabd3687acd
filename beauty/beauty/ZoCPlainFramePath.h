// The pre-processor's path for frames that no filter changes: the crop,
// turns, mirror and scale of the two crop stages done on the CPU with
// libyuv, from the camera's NV12 or I420 planes straight into the encoder's
// NV12 or I420 picture, without the GL round trip (upload, colour
// conversions, read-back). The geometry is the one the GL stages draw: each
// output pixel samples the same source position.
#pragma once

#include <cstdint>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCInput.h"
#include "platform/video/PixelBuffer.h"

namespace zomirel {

// The source rectangle (pixels, inside the source) that an output picture
// shows, and how the output's axes lie on it: `transpose` when the output's
// rows run along the source's columns, then a mirror of the output across
// each of its axes.
struct ZoCPlainGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool transpose = false;
  bool flipX = false;
  bool flipY = false;
};

class ZoCPlainFramePath {
 public:
  // The geometry of the input crop stage (crop `crop` of a `source`-sized
  // picture, drawn turned by `inputMode`) followed by the output crop stage
  // (region `region` of the first stage's picture, drawn turned by
  // `outputMode`). False where the GL stages would do more than a crop and
  // a scale (a crop larger than its input, which they letterbox) or where
  // the picture would be empty.
  static bool Geometry(ZoSize source, ZoRect crop, ZoCRotationMode inputMode, ZoRect region,
                       ZoCRotationMode outputMode, ZoCPlainGeometry* geometry);

  // Draws `geometry` of `input` (NV12 or I420) into `output` (NV12 or I420,
  // of the output size). False for other layouts or a rectangle outside
  // the input.
  bool Convert(platform::PixelBuffer* input, const ZoCPlainGeometry& geometry, platform::PixelBuffer* output);

 private:
  // Scales a plane's `width` x `height` rectangle at `src` to the
  // `dst_width` x `dst_height` plane at `dst`, oriented by `geometry`.
  void OrientedScale(const uint8_t* src, int src_stride, int width, int height, uint8_t* dst, int dst_stride,
                     int dst_width, int dst_height, const ZoCPlainGeometry& geometry);

  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> turned_;
  std::vector<uint8_t> u_;
  std::vector<uint8_t> v_;
  std::vector<uint8_t> out_u_;
  std::vector<uint8_t> out_v_;
};

}  // namespace zomirel
