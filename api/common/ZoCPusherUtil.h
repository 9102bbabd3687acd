// The push side's toolbox: pixel buffers made, converted between NV12, I420
// and BGRA, rotated and filled from raw application frames; still images
// turned into pixel buffers and one encoded H.264 frame; and the ready-made
// encoded black frame of the black stream. Apart from the image encoding
// every call is stateless and may run on any thread.
//
// Integer formats: 1 NV12, 2 I420, 3 BGRA. Conversions use the full-range
// BT.601 matrix (Y, Cb, Cr over 0..255, chroma centred on 128).
#pragma once

#include <cstdint>

namespace zomirel::api {

// The legacy resolution codes: portrait and landscape sizes of the old push
// API. The portrait code of a landscape one for orientation 1 or 3, the
// landscape code of a portrait one for any other; a code without a pair in
// that direction comes back unchanged.
int32_t zof_get_resolution(int32_t resolution, int32_t orientation);
// The code's width and height; outputs left alone for a code not in the
// table (logged).
void zof_get_size(int32_t resolution, int32_t* width, int32_t* height);

class ZoCPusherUtil {
 public:
  // Image orientations (as the platform's image library numbers them).
  enum ImageOrientation : int32_t {
    kOrientationUp = 1,
    kOrientationDown = 3,
    kOrientationRight = 6,
    kOrientationLeft = 8,
  };

  // Rotation codes 0..3 of the capture path: 0 left, 1 up, 2 right,
  // 3 down; anything else is up.
  static int32_t getImageOrientationFromRotation(int32_t rotation);
};

}  // namespace zomirel::api
