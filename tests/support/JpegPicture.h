// Motion-JPEG pictures as webcams send them, for camera tests and benchmarks:
// made with libjpeg from YCbCr levels the caller gives, so the levels the
// decoder should give back are known.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zomirel::test {

struct JpegLevels {
  uint8_t y = 0;
  uint8_t cb = 128;
  uint8_t cr = 128;
};

// Luma sampled 2 x `v_sampling` against chroma: 1 is 4:2:2, 2 is 4:2:0.
// `levels` gives each pixel's levels. Empty when libjpeg refuses.
std::vector<uint8_t> MakeJpeg(int width, int height, int v_sampling, int quality,
                              const std::function<JpegLevels(int x, int y)>& levels);

}  // namespace zomirel::test
