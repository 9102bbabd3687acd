// The software encoder as the modules see it (encoder type 2): it starts and
// stops the codec on its serial queue "SWVideoEncoderQueue", hands it the
// planes of each I420 pixel buffer, forwards every rate and reference
// control, and turns the codec's frames into ZoSNALPacket records. Statistics
// are the codec's. Unless the start record asks for the NAL callback, frames
// reach the network through the sink registry and the delegate sees the
// encode-finished notices and failures only.
#pragma once

#include <atomic>
#include <memory>

#include "platform/DispatchQueue.h"
#include "videoencoder/CSoftwareVideoEncoderListenerAdpt.h"
#include "videoencoder/ZoCSoftwareVideoCodec.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

class ZoCSWVideoEncoder : public ZoIVideoEncoder {
 public:
  // `codec` replaces the codec the front makes itself (a test's, with its
  // own pacing).
  explicit ZoCSWVideoEncoder(std::shared_ptr<ZoCSoftwareVideoCodec> codec = nullptr);
  ~ZoCSWVideoEncoder() override;

  // Answers 0 at once; the codec starts on the queue, and a refused start
  // shows only as event 1109.
  int32_t startWith(const ZoSVideoEncoderParam* param) override;
  int32_t stop() override;
  // Waits until the codec copied the frame; I420 only.
  int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp) override;

  void setBitrate(int64_t kbps) override;
  void setBitrateFromQos(int64_t kbps, int64_t totalKbps) override;
  void setEncodeIdrFpsFromQos(int32_t fps) override;
  void setEncodeFps(int32_t fps) override;
  void setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) override;
  void setFrameRef(uint64_t frameIndex) { setRPSRefBitmap(frameIndex, 0, 0); }
  void restartIDR() override;
  void enableNearestRPS(int32_t nearestMode) override;
  void setID(const std::string& id) override;

  int64_t realBitrate() const override { return codec_->realBitrate(); }
  int64_t realFPS() const override { return codec_->realFPS(); }
  int64_t encodeFrameCount() const override { return codec_->encodeFrameCount(); }
  int64_t encodeGop() const override { return codec_->encodeGop(); }

  const std::shared_ptr<ZoCSoftwareVideoCodec>& codec() const { return codec_; }

 private:
  void installBlocks();
  void callDelegate(const tagZoSNALPacket* packet, int32_t errorCode);
  void pushFrame(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp);

  std::shared_ptr<ZoCSoftwareVideoCodec> codec_;
  std::shared_ptr<CSoftwareVideoEncoderListenerAdpt> listener_;
  std::shared_ptr<platform::DispatchQueue> encodeQueue_;
  std::atomic<int32_t> streamType_{0};
  bool blocksInstalled_ = false;
};

}  // namespace zomirel
