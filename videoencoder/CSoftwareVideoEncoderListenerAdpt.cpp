/*
 * Forwards the codec's results to two replaceable callbacks, each copied under the mutex and
 * called after its release.
 */
#include "videoencoder/CSoftwareVideoEncoderListenerAdpt.h"

namespace zomirel {

void CSoftwareVideoEncoderListenerAdpt::setBlocks(ResultBlock result, FinishedBlock finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = std::move(result);
  finished_ = std::move(finished);
}

void CSoftwareVideoEncoderListenerAdpt::onEncodeNAL(const tagZoSNALPacket* packet, int32_t errorCode) {
  ResultBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block = result_;
  }
  // The local copy keeps the callback valid if clearBlocks runs meanwhile, so a call already begun
  // may still finish after clearBlocks returns.
  if (block) block(packet, errorCode);
}

void CSoftwareVideoEncoderListenerAdpt::onEncodeFinished(int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) {
  FinishedBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block = finished_;
  }
  if (block) block(streamType, gopIndex, gopFrameIndex);
}

}  // namespace zomirel
