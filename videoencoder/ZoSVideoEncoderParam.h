// The encoder settings the capture and screen modules hand to startWith:.
// Callees copy what they need.
#pragma once

#include <cstdint>

namespace zomirel {

struct ZoSVideoEncoderParam {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;  // kbps as printed; the hardware encoders take setBitrate instead
  uint32_t gop = 0;      // key-frame interval, seconds
  uint32_t minQP = 0;
  uint32_t maxQP = 0;    // 0 means 51
  int32_t profile = 0;   // 1 Baseline, 2 Main, 3 High
  int32_t rateControl = 0;  // 2 VBR, otherwise constant rate
  bool enableBFrame = false;
  bool realTime = false;
  bool annexB = false;  // start codes; otherwise 4-byte big-endian lengths
  bool allKeyFrames = false;
  bool enableNalCallback = false;
  bool enableRPS = false;
  uint8_t rpsMode = 0;
  uint32_t baseFrameIndex = 0;
  bool reservedFlag = false;
  void (*reservedCallback)() = nullptr;
  int32_t streamType = 0;  // 2 big, 3 small, 7 sub
  uint64_t baseGopIndex = 0;
  bool enableEncodeCache = false;
  uint32_t reservedWord = 0;
};

// The GOP index a module continues from after a restart: always 1 to 255.
inline uint64_t ZoNextBaseGopIndex(uint64_t last_encoded_gop_index) { return (last_encoded_gop_index + 1) % 255 + 1; }

}  // namespace zomirel
