// The decoder facade of one remote member's video stream: picks the concrete
// decoder (1 hardware, 2 software), runs every decoder operation on the
// owner's serial decode queue, and is fed by the stream's jitter buffer
// through its adapter, registered as the stream's decode sink.
//
// Before the first key frame after a start, predicted frames are refused
// (10010005); without a decoder a frame is answered 10010004 and only moves
// the jitter buffer's play position. Each 41 frames of growth of the
// decoder's backlog raise event 2020.
//
// A real-time picture is worth nothing seconds late: when the newest frame
// pushed is more than kMaxDecodeBacklogMs ahead of the one being decoded, with
// several frames waiting (a decode thread that did not get the CPU), event
// 2020 asks the sender for a key frame, and the first key frame pushed while
// the backlog lasts has every frame queued before it dropped (and counted):
// decoding jumps to it instead of working off seconds of old pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "basic/util/zog_platform_util.h"
#include "platform/DispatchQueue.h"
#include "videodecoder/ZoCVideoDecoderAdapter.h"
#include "videodecoder/ZoIVideoDecoder.h"

namespace zomirel {

class ZoCVideoDecoder : public std::enable_shared_from_this<ZoCVideoDecoder> {
 public:
  static constexpr int64_t kHardwareDecoder = 1;
  static constexpr int64_t kSoftwareDecoder = 2;
  static constexpr int64_t kBacklogEventStep = 41;
  // Pictures (by pts) waiting for the decoder beyond this, and at least
  // kMinBacklogFrames of them, make a backlog: far above the one or two a
  // decoder that keeps up holds, and a slow decoder at a low frame rate (four
  // frames a second, a second behind) is not taken for one that stood still.
  static constexpr int32_t kMaxDecodeBacklogMs = 2000;
  static constexpr int64_t kMinBacklogFrames = 8;
  // Both process-wide log limits.
  static constexpr uint64_t kLogLimitMs = 5001;
  static constexpr const char* kQueueLabel = "com.qumo.render.VideoDecoderQueue";

  static std::shared_ptr<ZoCVideoDecoder> initBy(int64_t type, bool needSortFrame,
                                                 std::shared_ptr<platform::DispatchQueue> queue);
  ~ZoCVideoDecoder();
  ZoCVideoDecoder(const ZoCVideoDecoder&) = delete;
  ZoCVideoDecoder& operator=(const ZoCVideoDecoder&) = delete;

  // On the decode queue.
  void updateUserID(const std::string& id);
  void setStreamType(int32_t type);
  void setI420Out(bool i420);
  int32_t start(bool isHEVC);
  int32_t stop();
  void setDelegate(std::weak_ptr<ZoIVideoDecoderDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);

  // On the jitter buffer's thread.
  int32_t pushVideoFrame(const ZoSVideoFrame& frame);
  int32_t pushNal() const { return kZoVideoDecodeNoDecoder; }
  int64_t getCacheFrameCount() const;
  // Frames dropped since the facade was made because a key frame came while
  // the decoder was more than kMaxDecodeBacklogMs behind.
  uint64_t backlogDroppedFrames() const { return backlogDropped_.load(); }

  // Runs `work` at once on the decode queue, else queued there (skipped when
  // the facade is gone by then).
  void runOnDecodeQueue(std::function<void(ZoCVideoDecoder&)> work);

  std::shared_ptr<ZoCVideoDecoderAdapter> decoderAdapter() const { return videoDecoderAdapter_; }
  std::shared_ptr<ZoIVideoDecoder> videoDecoder() const;
  std::string usrID() const;
  int32_t streamType() const { return streamType_; }
  bool i420Out() const { return i420Out_; }
  bool isRunning() const { return isRunning_; }
  bool hasDecodeFirstFrame() const { return hasDecodeFirstFrame_; }

 private:
  ZoCVideoDecoder(int64_t type, bool needSortFrame, std::shared_ptr<platform::DispatchQueue> queue);
  std::shared_ptr<ZoIVideoDecoder> createDecoder() const;
  void movePlayPosition(uint32_t pts);
  // On the jitter buffer's thread, for a frame about to be queued: asks for
  // a key frame when the queue is past the bound, and cuts the queue at one.
  void checkBacklog(const ZoSVideoFrame& frame, ZoIVideoDecoder& decoder);

  const int64_t decoderType_;
  const bool needSortFrame_;
  std::shared_ptr<platform::DispatchQueue> decoderQueue_;
  std::shared_ptr<ZoCVideoDecoderAdapter> videoDecoderAdapter_;
  ZoThrottleBlock decodeLogger_;

  mutable std::mutex mutex_;
  std::shared_ptr<ZoIVideoDecoder> videoDecoder_;
  std::string usrID_;
  std::weak_ptr<ZoIVideoDecoderDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;

  std::atomic<int64_t> lastCacheFrameCount_{0};
  std::atomic<bool> hasDecodeFirstFrame_{false};
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> i420Out_{false};
  std::atomic<int32_t> streamType_{0};
  // Backlog bound: frames handed to the decode queue and not yet taken, the
  // pts it last took, the generation queued frames must still belong to.
  std::atomic<int64_t> queuedFrames_{0};
  std::atomic<uint32_t> decodingPts_{0};
  std::atomic<uint64_t> queueGeneration_{0};
  std::atomic<bool> keyFrameAsked_{false};
  std::atomic<uint64_t> backlogDropped_{0};
};

}  // namespace zomirel
