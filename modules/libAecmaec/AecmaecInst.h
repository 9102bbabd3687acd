// The voice-processing front end's context: everything one capture path
// of the library owns. The echo canceller reads and writes the fields
// below; the front end keeps the rest of its state after them.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/BandSplit.h"

namespace zomirel {

struct AecmInst;
struct EchoPostFilterState;
struct NsInst;

// The untouched high band waits this long for the canceller's framing.
constexpr int32_t kAecmaecHighBandDelay = 48;
// One 10 ms high-band block at 32000 Hz.
constexpr int32_t kAecmaecHighBandBlock = 160;
// AEC mode that attenuates the echo canceller's reference by 10 dB.
constexpr int32_t kAecmaecModeAttenuatedReference = 2;

struct AecmaecInst {
  AecmInst* aecm = nullptr;
  EchoPostFilterState* postFilter = nullptr;
  NsInst* ns = nullptr;
  int32_t aecmRate = 16000;  // 8000 or 16000
  int32_t nsRate = 16000;    // 8000, 16000 or 32000
  BandSplitState bandSplitA{};  // near end and output
  BandSplitState bandSplitB{};  // echo estimate (synthesis only)
  // 48 samples of high-band history followed by one new high-band block.
  int16_t highBandDelay[kAecmaecHighBandDelay + kAecmaecHighBandBlock] = {};
  int32_t aecMode = 0;
};

}  // namespace zomirel
