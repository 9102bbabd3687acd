// The records the 3A strategy and processors exchange.
#pragma once

#include <cstdint>

namespace zomirel::audio {

// 0 is off, anything else on. The AEC/ANS processor takes AEC levels 0, 30,
// 60, 100 and ANS levels 0, 20, 40, 60, 100; AGC is only on or off.
struct Ulvo3ALevels {
  int32_t AEC_level = 0;
  int32_t ANS_level = 0;
  int32_t AGC_Level = 0;

  bool AllOff() const { return AEC_level == 0 && ANS_level == 0 && AGC_Level == 0; }
  bool operator==(const Ulvo3ALevels&) const = default;
};

// Levels for the asynchronous worker and for the synchronous processor; all
// zero runs no 3A step.
struct Ulvo3AStrategyResult {
  Ulvo3ALevels async_levels;
  Ulvo3ALevels sync_levels;
};

// The device state the strategy decides from; it reads the first two.
struct Ulvo3AStrategyFactors {
  bool isPlayStarted = false;
  bool isCaptureStarted = false;
  int32_t hardwareState = 0;
  bool isUsingHeadset = false;
  bool extraFlag1 = false;
  bool extraFlag2 = false;
};

}  // namespace zomirel::audio
