// The software codec's listener on behalf of its front: two blocks, set by
// the front, that hold the front weakly. A result that arrives after the
// front let go finds no block and is dropped.
#pragma once

#include <functional>
#include <mutex>

#include "videoencoder/ZoISoftwareVideoEncoderListener.h"

namespace zomirel {

class CSoftwareVideoEncoderListenerAdpt : public ZoISoftwareVideoEncoderListener {
 public:
  using ResultBlock = std::function<void(const tagZoSNALPacket* packet, int32_t errorCode)>;
  using FinishedBlock = std::function<void(int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex)>;

  void setBlocks(ResultBlock result, FinishedBlock finished);
  void clearBlocks() { setBlocks(nullptr, nullptr); }

  void onEncodeNAL(const tagZoSNALPacket* packet, int32_t errorCode) override;
  void onEncodeFinished(int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) override;

 private:
  std::mutex mutex_;
  ResultBlock result_;
  FinishedBlock finished_;
};

}  // namespace zomirel
