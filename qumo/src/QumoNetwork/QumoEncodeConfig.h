// The encoder configuration the API layer flushes to the room core for one
// local video stream type, what the core keeps beside it, and the local
// audio encoder's limits.
#pragma once

#include <cstdint>

namespace zomirel {

struct _QumoEncodeConfigParam {
  uint32_t br = 0;  // kbit/s
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // The app scene for the big stream, 1 for the small and sub streams.
  uint32_t codecMode = 0;
  uint32_t minBr = 0;  // kbit/s, 0 = none
  bool enableAdjustRes = false;
  bool setByAPI = false;

  // Equal in everything but setByAPI.
  bool SameEncoding(const _QumoEncodeConfigParam& o) const {
    return br == o.br && fps == o.fps && width == o.width && height == o.height &&
           codecMode == o.codecMode && minBr == o.minBr && enableAdjustRes == o.enableAdjustRes;
  }
};

struct StreamEncodeInfo {
  // A stream type looked up before any configuration: 640x368.
  static constexpr uint32_t kDefaultWidth = 640;
  static constexpr uint32_t kDefaultHeight = 368;

  _QumoEncodeConfigParam config{0, 0, kDefaultWidth, kDefaultHeight, 0, 0, false, false};
  uint32_t lastQosBitrate = 0;
  uint32_t lastQosFec = 0;
  uint32_t serverRpsMode = 1;
};

struct QumoAudioEncodeConfig {
  uint32_t br_min = 0;  // bit/s
  uint32_t br_max = 0;
  uint32_t sample_rate = 48000;
  uint32_t channels = 1;
};

}  // namespace zomirel
