// What the software codec hands its front: encoded frames (when the front
// asked for them) and failures, and a notice after every frame sent.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

// One encoded frame as the codec produces it; the front copies it into a
// ZoSNALPacket.
struct tagZoSNALPacket {
  int32_t nalType = -1;  // 0 IDR, 7 I, 1 P, -1 none (error)
  std::string nalData;
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t frameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;  // ms
  uint64_t dts = 0;  // ms
};

class ZoISoftwareVideoEncoderListener {
 public:
  virtual ~ZoISoftwareVideoEncoderListener() = default;
  // `packet` is null at the end of a flush; `errorCode` 0 is a frame.
  virtual void onEncodeNAL(const tagZoSNALPacket* packet, int32_t errorCode) = 0;
  virtual void onEncodeFinished(int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) = 0;
};

}  // namespace zomirel
