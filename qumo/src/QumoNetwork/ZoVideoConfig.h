// What the encoder of a local video stream is told when the core's
// reference-picture-selection decision for it changes.
#pragma once

#include <cstdint>

namespace zomirel {

struct ZoVideoConfig {
  uint32_t stream_type = 0;
  bool rps_enabled = false;
};

}  // namespace zomirel
