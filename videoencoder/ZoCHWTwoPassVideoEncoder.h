// The two-pass encoder (encoder type 3): a finite clip encoded twice over
// the platform's compression session. The first pass stores the session's
// analysis in a multi-pass storage and the samples in a frame silo; when the
// session asks for another pass, the owner pushes the frames of the named
// time ranges again; at the end the silo is read back and every sample
// leaves as a packet, then encodeFinished. Nothing leaves before both passes
// are over, so this is for offline clips, never for live streams.
//
// Pushes wait while fps x gop frames are in the session. Encoding, the pass
// change and the silo read run on "HWTwoPassVideoEncoderQueue"; packets and
// encodeFinished reach the delegate on the main queue, the owner's
// first-pass block a global queue.
//
// The storage and silo files live in a folder private to this encoder (made
// 0700 by mkdtemp, files created exclusively), removed with its files when
// the encoder is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/FrameSilo.h"
#include "platform/video/MultiPassStorage.h"
#include "videoencoder/ZoEncodedFrameRates.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

class ZoCHWTwoPassVideoEncoder : public ZoIVideoEncoder {
 public:
  // The owner pushes again every frame inside the ranges, with the same
  // timestamps, then calls the completion.
  using FirstPassEncodeFinished = std::function<void(size_t count, const std::vector<platform::MediaTimeRange>& ranges,
                                                     std::function<void()> completion)>;

  explicit ZoCHWTwoPassVideoEncoder(
      platform::CompressionSessionFactory factory = platform::DefaultCompressionSessionFactory());
  ~ZoCHWTwoPassVideoEncoder() override;

  int32_t startWith(const ZoSVideoEncoderParam* param) override;
  // 10000004 when not running. Returns once the work queued before it has
  // run.
  int32_t stop() override;
  // 0, 10000003 (no buffer) or 10000004 (not running or released).
  int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp) override;
  bool answersFinishPushSampleBuffer() const override { return true; }
  // Ends the current pass once every frame in it has come back.
  void finishPushSampleBuffer() override;
  void setFirstPassEncodeFinished(FirstPassEncodeFinished block);

  int64_t realFPS() const override { return realFPS_; }
  int64_t encodeFrameCount() const override { return encodeFrameCount_; }
  int64_t encodeGop() const override { return encodeGop_; }

  // The encoder's folder while it holds one (empty otherwise).
  std::string tempFolder() const;

 private:
  // Frames given to the session and not yet back; the session's thread
  // updates it without the session mutex.
  struct InFlight {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<int64_t> indexes;
    bool readyForNextPass = false;
    int64_t tokens = 0;
    bool released = true;
    uint64_t generation = 0;
  };

  // Under sessionMutex_.
  int32_t initEncoder(const ZoSVideoEncoderParam& param);
  int32_t createSession(const ZoSVideoEncoderParam& param);
  void releaseEncoder();
  void clearState();
  bool encodeSample(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp, bool* quiet);
  void completePass();
  void runNextStep();
  void finishAndBeginSecondPass();
  void launchSilo();
  void compressSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t index);

  void onSessionOutput(const std::shared_ptr<platform::FrameSilo>& silo, uint64_t generation, int64_t refcon,
                       int32_t status, uint32_t infoFlags, const std::shared_ptr<platform::SampleBuffer>& sample);
  bool takeToken();
  void giveToken(uint64_t generation);
  void post(std::function<void(ZoCHWTwoPassVideoEncoder&)> task);
  void deliver(std::shared_ptr<ZoSNALPacket> packet, int32_t error);
  void deliverError(int32_t error);
  std::weak_ptr<ZoCHWTwoPassVideoEncoder> weakSelf();

  const platform::CompressionSessionFactory factory_;
  const std::shared_ptr<platform::DispatchQueue> encodeQueue_;
  // Not recursive: guards the running state and every session call.
  mutable std::mutex sessionMutex_;
  std::optional<ZoSVideoEncoderParam> currentParam_;
  std::atomic<uint64_t> runningState_{0};
  std::shared_ptr<platform::CompressionSession> compressionSession_;
  std::shared_ptr<platform::FrameSilo> outputSilo_;
  std::shared_ptr<platform::MultiPassStorage> multiPassStorage_;
  std::string tempFileFolder_;
  std::string siloTempFilePath_;
  // Also read on the session's thread.
  std::atomic<bool> secondPass_{false};
  std::atomic<uint64_t> siloCount_{0};
  FirstPassEncodeFinished firstPassEncodeFinished_;
  InFlight inFlight_;
  uint64_t sessionGeneration_ = 0;

  // Encoder state, under sessionMutex_ (the counters also read lock-free).
  int64_t sessionBitrate_ = 0;
  int64_t frameIndex_ = 0;
  uint64_t gopIndex_ = 0;
  uint64_t gopFrameIndex_ = 0;
  uint64_t lastDTS_ = 0;
  bool hasLastDTS_ = false;
  ZoEncodedFrameRates rates_;
  std::atomic<int64_t> realFPS_{0};
  std::atomic<int64_t> encodeFrameCount_{0};
  std::atomic<int64_t> encodeGop_{0};
};

}  // namespace zomirel
