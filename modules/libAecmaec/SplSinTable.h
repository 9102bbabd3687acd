// Sine table of the fixed-point complex FFT: entry j is sin(2 pi j / 1024) in
// Q15 as published with the WebRTC signal-processing library (BSD-style
// licence); entry j + 256 serves as the cosine of entry j.
#pragma once

#include <cstdint>

namespace zomirel {

extern const int16_t kSplSinTable1024[1024];

}  // namespace zomirel
