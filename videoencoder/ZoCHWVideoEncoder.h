// The real-time H.264 encoder over the platform's compression session
// (encoder type 1). Frames are encoded on its serial queue
// "HWVideoEncoderQueue", optionally paced through a two-frame cache drained
// at the frame rate; each compressed sample comes back on the session's
// thread and leaves as one access unit, numbered by GOP and frame, with the
// parameter sets in front of every key frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "basic/thread/ZoCMutex.h"
#include "basic/util/zog_platform_util.h"
#include "platform/DispatchQueue.h"
#include "platform/video/CompressionSession.h"
#include "videoencoder/ZoEncodedFrameRates.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

class ZoCHWVideoEncoder : public ZoIVideoEncoder {
 public:
  // Sessions come from `factory` (the project's x264 session by default).
  explicit ZoCHWVideoEncoder(platform::CompressionSessionFactory factory = platform::DefaultCompressionSessionFactory());
  ~ZoCHWVideoEncoder() override;

  int32_t startWith(const ZoSVideoEncoderParam* param) override;
  int32_t stop() override;
  int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp) override;
  bool answersFinishPushSampleBuffer() const override { return true; }
  // Waits for the encode queue to pass everything queued before it, then has
  // the session deliver every pending frame.
  void finishPushSampleBuffer() override;

  void setBitrate(int64_t kbps) override { bitrate_ = kbps; }
  void setBitrateFromQos(int64_t kbps, int64_t /*totalKbps*/) override { bitrate_ = kbps; }
  void setEncodeFps(int32_t fps) override;

  int64_t realBitrate() const override { return real_bitrate_; }
  int64_t realFPS() const override { return real_fps_; }
  int64_t encodeFrameCount() const override { return encode_frame_count_; }
  int64_t encodeGop() const override { return encode_gop_; }

  // The encode cache timer's period, 0 when none runs.
  int64_t encodeTimerPeriodNanos() const;
  static int64_t TimerPeriodNanos(int64_t fps) { return 1000000000LL / (fps > 0 ? fps : 15); }

 private:
  int32_t initEncoder(const ZoSVideoEncoderParam& param);
  int32_t createEncoder(const ZoSVideoEncoderParam& param, bool realTime);
  void releaseSession();
  bool encodeSample(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp);
  void drainCache();
  void onCodecFinished(int64_t frameRefcon, int32_t status, uint32_t infoFlags,
                       const std::shared_ptr<platform::SampleBuffer>& sample);
  void callDelegate(std::vector<uint8_t> bytes, int32_t type, uint64_t gopIndex, uint64_t gopFrameIndex,
                    uint64_t frameIndex, uint64_t pts, uint64_t dts, int32_t error);
  void deliverError(int32_t error) { callDelegate({}, -1, 0, 0, 0, 0, 0, error); }
  std::weak_ptr<ZoCHWVideoEncoder> weakSelf();

  const platform::CompressionSessionFactory factory_;
  // Guards start, stop, the queue, the cache, re-timing and each encode call.
  ZoCMutex lock_{true};
  std::shared_ptr<platform::DispatchQueue> encodeQueue_;
  std::shared_ptr<platform::CompressionSession> compressionSession_;
  std::shared_ptr<platform::DispatchTimer> encodeTimer_;
  std::deque<std::pair<std::shared_ptr<platform::SampleBuffer>, uint64_t>> sampleBuffers_;
  ZoThrottleBlock encodeLogger_;
  int64_t submitted_ = 0;

  int64_t lastBitrate_ = 0;
  int64_t encoderInitFPS_ = 15;
  int64_t encoderInitGop_ = 1;
  bool bVBR_ = false;
  bool bEnableBFrame_ = false;
  std::atomic<bool> bAnnexB_{false};
  std::atomic<uint32_t> streamType_{0};
  bool enableEncodeCache_ = false;
  uint64_t frameIndex_ = 0;

  // Written on the session's thread only (and by stop once the session is gone).
  uint64_t gopIndex_ = 0;
  uint64_t gopFrameIndex_ = 0;
  uint64_t lastDTS_ = 0;
  ZoEncodedFrameRates rates_;
  std::atomic<int64_t> real_bitrate_{0};
  std::atomic<int64_t> real_fps_{0};
  std::atomic<int64_t> encode_frame_count_{0};
  std::atomic<int64_t> encode_gop_{0};
};

}  // namespace zomirel
