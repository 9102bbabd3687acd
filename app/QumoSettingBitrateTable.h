// One row of the settings window's bitrate table: a resolution code and the
// bounds of its bitrate slider (kbps). `defaultBitrate` and `step` are
// carried but not used by the window.
#pragma once

#include <cstdint>

struct QumoSettingBitrateTable {
  int32_t resolution;
  int32_t defaultBitrate;
  int32_t minBitrate;
  int32_t maxBitrate;
  int32_t step;
};
