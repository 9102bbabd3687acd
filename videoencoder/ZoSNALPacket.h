// One encoded frame as every encoder hands it to its delegate. A copy owns
// its own bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zomirel {

class ZoSNALPacket {
 public:
  int32_t nalType = -1;  // 0 key frame, 1 predicted, 7 non-IDR intra, -1 none (error)
  std::vector<uint8_t> nalData;
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t frameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;  // ms
  uint64_t dts = 0;  // ms
  uint32_t codecId = 0;  // 0 H.264, 1 HEVC
  uint32_t streamType = 2;
  uint32_t rotation = 0;

  std::shared_ptr<ZoSNALPacket> copy() const { return std::make_shared<ZoSNALPacket>(*this); }
};

}  // namespace zomirel
