// The software H.264 encoder: the project's x264 with its multi-reference
// extension, driven on a thread of its own ("EncoderThread"). Raw I420 frames
// wait in a short queue (the oldest is dropped when encoding falls behind),
// encoding is paced to the frame rate, and each encoded frame goes either to
// the front's listener or to the room core's encode-complete sinks. Every
// change that touches x264 while it runs is posted and applied on the encoder
// thread just before the next frame, so callers never wait and x264 is never
// used from two threads.
//
// With reference-picture selection on, frames are numbered for the
// receiver's acknowledgements (the RPS control sink of the sink registry),
// x264 predicts only from acknowledged pictures at the nearest pattern's
// rhythm, and the codec moves between IDR, I and P frames by what x264
// reports and how the acknowledgements arrive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <qumo_x264/qumo_x264.h>

#include "basic/module/ZoCStatusModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/util/zog_platform_util.h"
#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "videoencoder/ZoBitrateStatistics.h"
#include "videoencoder/ZoCTaskQueue.h"
#include "videoencoder/ZoISoftwareVideoEncoderListener.h"
#include "videoencoder/ZoSVideoEncoderParam.h"

namespace zomirel {

class ZoCThread;

class ZoCSoftwareVideoCodec : public ZoIVideoRpsCtrlSink, public std::enable_shared_from_this<ZoCSoftwareVideoCodec> {
 public:
  // Pacing waits through `sleep` (milliseconds); the default sleeps.
  using SleepFunction = std::function<void(uint32_t ms)>;

  // Encode modes under reference-picture selection.
  enum EncodeMode : int32_t { kModeIdr = 1, kModeI = 2, kModeP = 3 };

  // What x264 is currently given, for the owner's diagnostics.
  struct Settings {
    int rcMethod = 0;
    int bitrate = 0;
    int vbvMaxBitrate = 0;
    int vbvBufferSize = 0;
    float rateTolerance = 0;
    uint32_t fpsNum = 0;
    uint32_t fpsDen = 0;
    int qpMin = 0;
    int qpMax = 0;
    bool fullRange = false;
    int threads = 0;
    int lookahead = 0;
    int syncLookahead = 0;
    int bframes = 0;
    int keyintMax = 0;
    int refs = 0;
  };

  explicit ZoCSoftwareVideoCodec(SleepFunction sleep = nullptr);
  ~ZoCSoftwareVideoCodec() override;
  ZoCSoftwareVideoCodec(const ZoCSoftwareVideoCodec&) = delete;
  ZoCSoftwareVideoCodec& operator=(const ZoCSoftwareVideoCodec&) = delete;

  void setListener(std::weak_ptr<ZoISoftwareVideoEncoderListener> listener);

  // 0, or 10000003 (a zero size, frame rate or GOP) or 10000004 (x264 or its
  // picture could not be made), also reported to the listener.
  int32_t start(const ZoSVideoEncoderParam& param);
  int32_t stop();
  // Copies the planes and returns; never waits. Request code 1 asks for IDR
  // frames under reference-picture selection.
  int32_t pushFrame(const uint8_t* y, uint32_t yStride, const uint8_t* u, uint32_t uStride, const uint8_t* v,
                    uint32_t vStride, uint32_t width, uint32_t height, uint64_t pts, uint32_t requestCode);
  // Contiguous I420; waits while 20 frames are queued, never drops.
  int32_t pushFrameSync(const std::string& i420, uint32_t width, uint32_t height, uint64_t pts);
  // Encodes what is queued, then drains x264's delayed frames; ends with
  // onEncodeNAL(null, 0). The encoder thread ends; start again to go on.
  void signalEOSAndFlush();
  void setID(const std::string& id);

  uint32_t realBitrate() const { return realBitrate_.load(std::memory_order_relaxed); }
  uint32_t realFPS() const { return realFps_.load(std::memory_order_relaxed); }
  uint32_t encodeFrameCount() const { return framesThisSecond_.load(std::memory_order_relaxed); }
  uint32_t encodeGop() const { return static_cast<uint32_t>(framesPreviousGop_.load(std::memory_order_relaxed)); }

  // Rate controls: checked here, applied before the next frame.
  void setBitrate(uint32_t kbps);
  void setBitrateFromQos(uint32_t kbps, uint32_t totalKbps);
  void setEncodeFps(uint32_t fps);
  void setEncodeIdrFpsFromQos(uint32_t fps);
  void setLogLevel(int32_t level);
  // Per-second bitrate and frame-rate records of the output, logged in
  // batches of `flushCount` when `logEnable` is set. Turning it off logs what
  // was collected; a stop or the codec's end does too.
  void enableBitrateStatistics(bool enable, bool logEnable, uint32_t flushCount);

  // Reference-picture selection.
  void enableNearestRPS(uint32_t n);
  // 0, or -1 for an acknowledgement of a frame not yet encoded.
  int32_t setRPSRefBitmap(uint32_t ackIndex, uint32_t bitmap, uint64_t recvTimestamp);
  void restartIDR();
  // Each start opens x264 with 9 long-term slots and interval 7; this asks
  // the running encoder for others (1..16 slots, interval at least 1), which
  // x264 puts in place over the next frames.
  void setLongTermLength(int32_t slots, int32_t interval);
  void OnRpsAck(uint32_t gopIndex, uint8_t gopFrameIndex, uint16_t bitmap, uint64_t timeMs) override;
  void OnRequestIFrame() override;

  // Diagnostics.
  Settings settings() const;
  int32_t encodeMode() const { return encodeMode_.load(std::memory_order_relaxed); }
  uint32_t nextFrameIndex() const { return frameIndex_.load(std::memory_order_relaxed); }
  size_t acknowledgedIdCount() const;
  bool isRunning() const;

  // The multi-reference block handed to x264 under reference-picture
  // selection, without the callbacks.
  static x264_multi_ref_param_t MultiRefBlock(uint8_t rpsMode);

  static constexpr uint32_t kMaxAcknowledgedIds = 200;
  static constexpr uint32_t kLongDistanceFrames = 120;

 protected:
  // The one call into x264's encode; a seam for failures that x264 cannot be
  // brought to on purpose.
  virtual int x264Encode(x264_t* encoder, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out);

 private:
  using FrameBuffer = std::unique_ptr<uint8_t[]>;
  struct QueuedFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    FrameBuffer data;  // packed I420, width * height * 3 / 2 bytes
    uint64_t pts = 0;
  };

  // Thread and queue.
  void startThread();
  void stopThread();
  static void runEncoderLoop(const std::weak_ptr<ZoCSoftwareVideoCodec>& weak, ZoCSoftwareVideoCodec* codec,
                             uint32_t generation);
  void waitForFrames(uint32_t generation);
  void endEncoderLoop(uint32_t generation);
  bool encodeQueuedFrames(uint32_t generation);
  bool doEncode(const QueuedFrame& frame);
  void queueFrame(QueuedFrame frame, uint32_t requestCode);
  // Frame buffers are kept for reuse: a fresh one of this size costs page
  // faults on every frame.
  FrameBuffer takeFrameBuffer(size_t size);
  void recycleFrameLocked(QueuedFrame& frame);
  void delayForFpsControl(uint32_t fps, bool forceReset);
  void closeEncoder();
  void buildOutput(x264_nal_t* nals, int count, bool flushing);
  void deliver(int32_t kind, uint64_t frameIndex, uint64_t refFrameIndex, uint64_t pts, uint64_t dts);
  void doSinkCall(const std::shared_ptr<void>& sink, int32_t kind, uint64_t frameIndex, uint64_t refFrameIndex,
                  uint64_t pts, uint64_t* sentGop, uint64_t* sentGopFrame);
  void reportError(int32_t code, uint64_t frameIndex);
  std::shared_ptr<ZoISoftwareVideoEncoderListener> listener() const;
  void post(ZoCTaskQueue::Task task);
  void publishInt(int32_t key, int64_t value);
  void publishDouble(int32_t key, double value);
  std::string addressText() const;

  // Parameters and rate control.
  int32_t initEncoder(const ZoSVideoEncoderParam& param);
  void initLiveEncoderParam(const ZoSVideoEncoderParam& param);
  void applyRates();
  void setVbv(uint32_t kbps);
  void releaseStatistics();
  static void encode_log_callBack(void* priv, int level, const char* format, va_list args);

  // Reference-picture selection.
  void rpsReset();
  void setFrameIndexAck(uint32_t id);
  void setLongTermRefFrame(bool flag);
  void setEncodeMode(int32_t mode);
  void checkAndUpdateEncodeStatus(uint64_t frameIndex, uint64_t refIndex);
  void recordRpsNumber(uint64_t frameIndex);
  static uint32_t RpsNumber(uint64_t frameIndex) { return static_cast<uint32_t>(frameIndex % 65280 + 256); }
  static void PreEncodeCallback(void* context);
  static void EncodeEventCallback(void* context, int state);

  const SleepFunction sleep_;
  std::weak_ptr<ZoISoftwareVideoEncoderListener> listener_;
  mutable std::mutex listener_mutex_;

  // Guards x264, its pictures and parameters, the thread and the generation.
  mutable std::recursive_mutex encoder_mutex_;
  ZoSVideoEncoderParam param_;
  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
  std::atomic<uint32_t> configuredFps_{15};
  uint32_t currentFps_ = 15;
  std::atomic<int32_t> streamType_{0};
  bool enableNalCallback_ = false;
  int32_t profile_ = 0;
  std::atomic<bool> enableRPS_{false};
  bool allKeyFrames_ = false;
  std::atomic<uint32_t> gopSeconds_{0};

  uint32_t normalFps_ = 15;
  uint32_t keyFrameModeFps_ = 8;
  uint32_t normalBitrate_ = 0;
  uint32_t keyFrameModeBitrate_ = 0;
  uint32_t x264Bitrate_ = 0;

  x264_t* encoder_ = nullptr;
  x264_param_t x264Param_{};
  x264_picture_t inPicture_{};
  x264_picture_t outPicture_{};
  std::string output_;
  std::unique_ptr<x264_multi_ref_param_t> multiRef_;

  // Guards the frame queue and, with the generation, the encoder thread's wait.
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::vector<QueuedFrame> frames_;
  std::vector<FrameBuffer> spareFrames_;
  size_t spareFrameSize_ = 0;
  uint32_t queueLimit_ = 2;
  uint64_t lastQueuedPts_ = 0;
  std::atomic<uint64_t> inputFrames_{0};
  uint64_t inputFramesAtSecond_ = 0;
  std::vector<uint32_t> encodeDurations_;
  uint64_t lastSyncWaitLogTick_ = 0;

  std::atomic<uint32_t> generation_{0};
  std::unique_ptr<ZoCThread> thread_;
  // A thread that ended itself after an x264 failure, joined by the next
  // start, stop or the destructor.
  std::unique_ptr<ZoCThread> finishedThread_;

  std::unique_ptr<ZoCTaskQueue> queueA_;
  ZoCTaskQueue queueB_;

  // Frame counters (encoder thread).
  uint64_t gopIndex_ = 0;
  uint32_t gopFrameIndex_ = 0;
  std::atomic<uint32_t> frameIndex_{0};
  uint64_t framesThisGop_ = 0;
  std::atomic<uint64_t> framesPreviousGop_{0};
  uint64_t bytesThisGop_ = 0;
  uint64_t gopStartTick_ = 0;
  std::atomic<uint32_t> realBitrate_{0};
  std::atomic<uint32_t> realFps_{0};
  std::atomic<uint32_t> framesThisSecond_{0};
  uint64_t secondStartTick_ = 0;
  std::atomic<uint64_t> lastIdrTick_{0};
  int64_t lastRefId_ = 0;

  // Pacing.
  uint64_t paceFrames_ = 0;
  float paceDelay_ = 0;
  uint32_t paceFps_ = 0;
  float paceInterval_ = 0;
  int32_t paceSuppress_ = 0;
  uint64_t paceStartTick_ = 0;

  // Outputs.
  std::weak_ptr<SinkManager::ISink> sinkByType_;
  std::weak_ptr<SinkManager::ISink> sinkKey8_;
  bool rpsSinkRegistered_ = false;
  ZoCStatusModule status_;
  std::string id_;
  std::unique_ptr<ZoBitrateStatistics> statistics_;  // under the encoder lock
  ZoThrottleBlock encodeLogger_;
  ZoThrottleBlock sendLogger_;

  // Reference-picture selection (encoder thread unless noted).
  std::atomic<int32_t> encodeMode_{kModeIdr};
  std::atomic<uint32_t> requestedFrameMode_{0};  // one-shot IDR request outside RPS mode (any thread)
  bool longTermFlag_ = false;
  std::atomic<uint32_t> nearestMode_{3};
  uint32_t nearestCounter_ = 0;
  uint32_t lastAckedId_ = 0;
  uint64_t lastEncodedFrameIndex_ = 0;
  uint64_t lastAckTick_ = 0;
  uint32_t lastAckIndex_ = 0;
  uint32_t lagSum_ = 0;
  uint32_t lagCount_ = 0;
  // Guards the acknowledged ids and the numbering (callers' threads and the
  // encoder thread).
  mutable std::mutex rps_mutex_;
  std::set<uint32_t> ackedIds_;
  QumoSeqNumUnwrapper unwrapper_ = QumoSeqNumUnwrapper::ForFrameIndices();
};

}  // namespace zomirel
