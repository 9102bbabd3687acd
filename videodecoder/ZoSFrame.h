// The encoded frame a decoder gets: built by the decoder facade from the
// frame record the jitter buffer released. Plain properties, no locking.
#pragma once

#include <cstdint>
#include <memory>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class ZoSFrame {
 public:
  // 0 for an IDR frame, 1 for everything else: the decoders only tell IDR
  // apart, although an I frame (8) counts as a key frame before them.
  int32_t frameType = 0;
  // Shares the source's bytes.
  ZoCopyOnWriteBuffer frameData;
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;
  uint64_t dts = 0;
  uint32_t codecId = 0;  // 0 H.264, 1 HEVC
  uint32_t streamType = 0;
  uint32_t rotation = 0;
  // The sender selects reference pictures (profile kinds 11..13).
  bool rpsOpen = false;

  static std::shared_ptr<ZoSFrame> FromVideoFrame(const ZoSVideoFrame& source);
};

}  // namespace zomirel
