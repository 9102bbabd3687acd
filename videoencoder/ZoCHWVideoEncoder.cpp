/*
 * Encodes live frames to H.264 on a platform compression session and hands each result to the
 * delegate as a packet. A push only queues a task on a serial queue; the task submits the frame at
 * once or, with the cache on, puts it in a two-frame buffer that a timer on the same queue empties
 * one frame per tick. The session answers through onCodecFinished, which sets times, payload and
 * gop numbering before callDelegate sends the packet. lock_ guards session, queue, timer and cache
 * and must be recursive, since locked methods call each other. Every start begins with a stop.
 */
#include "videoencoder/ZoCHWVideoEncoder.h"

#include <cmath>
#include <cstdio>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "videoencoder/EncodedSampleReading.h"

namespace zomirel {

namespace {

constexpr char kStreamTypeLegend[] = "streamType: 2-big, 3-small, 7-sub";
constexpr uint32_t kOnlineLogInfo = 2;
// Decode times run this far behind the session's, leaving room below them
// for frames the receiver re-times.
constexpr uint64_t kDecodeTimeLeadMs = 110;
constexpr int kStatusOutputFps = 4001;
constexpr int kStatusOutputBitrate = 4002;

// These statuses condemn the session, not the single frame; encodeSample reports them with an
// event of their own instead of a submit failure.
bool IsSessionGone(int32_t status) {
  return status == platform::kVTVideoEncoderNotAvailableNowErr || status == platform::kVTVideoEncoderMalfunctionErr ||
         status == platform::kVTInvalidSessionErr;
}

}  // namespace

// An empty factory falls back to the platform's default, so factory_ can be called without a
// check.
ZoCHWVideoEncoder::ZoCHWVideoEncoder(platform::CompressionSessionFactory factory)
    : factory_(factory ? std::move(factory) : platform::DefaultCompressionSessionFactory()),
      encodeLogger_(MakeBackoffThrottleBlock({1, 10, 30})) {
  ZOC_LOGI("ZoCHWVideoEncoder init:%p", static_cast<void*>(this));
}

ZoCHWVideoEncoder::~ZoCHWVideoEncoder() {
  ZOC_LOGI("ZoCHWVideoEncoder dealloc:%p", static_cast<void*>(this));
  // No shared_ptr owns the object any more, so the weak references held by callbacks no longer
  // lock: frames completed by this stop reach no delegate. For the same reason stop() must not
  // call weakSelf().
  stop();
}

// Needs an encoder owned by a shared_ptr, so it cannot be used in the constructor or destructor.
// Queue, timer and session callbacks hold the weak result and do not keep the encoder alive.
std::weak_ptr<ZoCHWVideoEncoder> ZoCHWVideoEncoder::weakSelf() {
  return std::static_pointer_cast<ZoCHWVideoEncoder>(shared_from_this());
}

int32_t ZoCHWVideoEncoder::startWith(const ZoSVideoEncoderParam* param) {
  // Refused before stop(), so a null parameter leaves a running encode untouched.
  if (!param) return kZoVideoEncodeBadParameter;
  stop();
  LogStartLine(this, "hardware", *param);

  // Set after stop(), which still logs and reports the previous run under its own stream type.
  streamType_ = static_cast<uint32_t>(param->streamType);
  int32_t result;
  {
    std::lock_guard<ZoCMutex> guard(lock_);
    enableEncodeCache_ = param->enableEncodeCache;
    // From here pushes are accepted, even if the session then fails to start; their frames find no
    // session on the queue and the delegate gets kZoVideoEncodeSubmitFailed.
    encodeQueue_ = platform::DispatchQueue::CreateSerial("HWVideoEncoderQueue");
    result = initEncoder(*param);
    if (result == kZoVideoEncodeOK) {
      char line[128];
      std::snprintf(line, sizeof line, "VideoEncoder[%p]: Start successfully, streamType:%u", static_cast<void*>(this),
                    streamType_.load());
      mirel::monitor::OnlineLog(kOnlineLogInfo, line, kStreamTypeLegend);
    }
  }
  sendNotifyEvent(result == kZoVideoEncodeOK ? kZoEvtHardwareEncoding : kZoEvtHardwareStartFailed);

  if (enableEncodeCache_) {
    std::lock_guard<ZoCMutex> guard(lock_);
    // A push task that ran while stop() was joining the old queue may have refilled the cache
    // after it was emptied, and frames of an earlier run must not enter this one.
    sampleBuffers_.clear();
    if (encodeQueue_) {
      // Ticks run on the encode queue itself, so they take turns with push tasks. The first tick
      // comes at once, the rest one frame period apart.
      encodeTimer_ = platform::DispatchTimer::Create(encodeQueue_);
      std::weak_ptr<ZoCHWVideoEncoder> weak = weakSelf();
      encodeTimer_->StartNanos(0, TimerPeriodNanos(param->fps), 0, [weak] {
        if (auto self = weak.lock()) self->drainCache();
      });
    }
  }
  ZOC_LOGI("Enables hardware encoding");
  return result;
}

int32_t ZoCHWVideoEncoder::initEncoder(const ZoSVideoEncoderParam& param) {
  if (param.width == 0 || param.height == 0 || param.gop == 0 || param.fps == 0) {
    ZOC_LOGE("initEncoder param error!");
    return kZoVideoEncodeBadParameter;
  }
  // Without a bitrate set, the picture's diagonal gives one in kbit: 640 x 360 has a diagonal of
  // about 734.3, times 1.2 is 881 after truncation.
  if (bitrate_ == 0) {
    const double diagonal = std::sqrt(static_cast<double>(param.width) * param.width +
                                      static_cast<double>(param.height) * param.height);
    bitrate_ = static_cast<int64_t>(diagonal * 1.2);
  }
  bAnnexB_ = param.annexB;
  gopIndex_ = param.baseGopIndex;
  encoderInitFPS_ = param.fps;
  encoderInitGop_ = param.gop;
  // Marks the bitrate as already applied, so the first frame does not set it a second time.
  lastBitrate_ = bitrate_;
  const int32_t result = createEncoder(param, param.realTime);
  // createEncoder stores the session before configuring it, so a late failure would leave one half
  // set up; the other methods take a non-null session as ready.
  if (result != kZoVideoEncodeOK) releaseSession();
  return result;
}

int32_t ZoCHWVideoEncoder::createEncoder(const ZoSVideoEncoderParam& param, bool realTime) {
  using namespace platform;
  if (param.width == 0 || param.height == 0 || param.gop == 0 || param.fps == 0) return kZoVideoEncodeBadParameter;
  releaseSession();
  // A strong reference would form a cycle, as the encoder owns the session and the session owns
  // this callback.
  std::weak_ptr<ZoCHWVideoEncoder> weak = weakSelf();
  CompressionOutputCallback output = [weak](int64_t refcon, int32_t status, uint32_t flags,
                                            std::shared_ptr<SampleBuffer> sample) {
    if (auto self = weak.lock()) self->onCodecFinished(refcon, status, flags, sample);
  };
  const MediaDictionary settings{{kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder, true}};
  std::shared_ptr<CompressionSession> session;
  int32_t status = factory_(static_cast<int>(param.width), static_cast<int>(param.height), kVideoCodecType_H264,
                            settings, std::move(output), &session);
  if (status != 0 || !session) {
    ZOC_LOGE("ZoCHWVideoEncoder VTCompressionSessionCreate failed %d", status);
    return kZoVideoEncodeSessionFailed;
  }
  compressionSession_ = session;
  bEnableBFrame_ = param.enableBFrame;
  bVBR_ = param.rateControl == 2;
  const int64_t bitrate = bitrate_;
  MediaDictionary properties;
  // gop is in seconds, so the frame limit is fps x gop: 15 fps with gop 2 gives a key frame at
  // least every 30 frames, or every 2 seconds by the duration limit below.
  const int64_t keyInterval = static_cast<int64_t>(param.fps) * param.gop;
  if (keyInterval != 0) properties[kVTCompressionPropertyKey_MaxKeyFrameInterval] = keyInterval;
  properties[kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration] = static_cast<int64_t>(param.gop);
  properties[kVTCompressionPropertyKey_RealTime] = realTime && !bVBR_;
  properties[kVTCompressionPropertyKey_AllowTemporalCompression] = true;
  properties[kVTCompressionPropertyKey_AllowFrameReordering] = param.enableBFrame;
  properties[kVTCompressionPropertyKey_ProfileLevel] = param.profile == 3   ? kVTProfileLevel_H264_High_AutoLevel
                                                       : param.profile == 2 ? kVTProfileLevel_H264_Main_AutoLevel
                                                                            : kVTProfileLevel_H264_Baseline_AutoLevel;
  properties[kVTCompressionPropertyKey_ExpectedFrameRate] = static_cast<int64_t>(param.fps);
  // bitrate_ counts units of 1024 bits, while the session takes bits per second.
  properties[kVTCompressionPropertyKey_AverageBitRate] = bitrate * 1024;
  if (!param.enableBFrame && !bVBR_) {
    // A pair of bytes and seconds. Dividing bits by 6 instead of 8 allows a third above the
    // average: 480 gives 81920 bytes in one second, or 655360 bits against an average of 491520.
    properties[kVTCompressionPropertyKey_DataRateLimits] =
        std::vector<double>{static_cast<double>(bitrate * 1024 / 6), 1.0};
  }
  properties[kVTCompressionPropertyKey_MaxFrameDelayCount] = int64_t{5};
  properties[kVTCompressionPropertyKey_H264EntropyMode] = bVBR_ ? kVTH264EntropyMode_CAVLC : kVTH264EntropyMode_CABAC;
  status = session->SetProperties(properties);
  if (status != 0) {
    ZOC_LOGE("ZoCHWVideoEncoder VTSessionSetProperties failed %d", status);
    return kZoVideoEncodeSessionFailed;
  }
  status = session->PrepareToEncodeFrames();
  if (status != 0) {
    ZOC_LOGE("ZoCHWVideoEncoder VTCompressionSessionPrepareToEncodeFrames failed %d", status);
    return kZoVideoEncodeSessionFailed;
  }
  return kZoVideoEncodeOK;
}

void ZoCHWVideoEncoder::releaseSession() {
  std::lock_guard<ZoCMutex> guard(lock_);
  if (!compressionSession_) return;
  // Taken out of the member first, so a repeated call finds nothing to release. Frames are
  // completed before the invalidation, or those still inside the session would be lost.
  auto session = std::move(compressionSession_);
  session->CompleteFrames();
  session->Invalidate();
}

// Can be called in any state and answers OK. Timer, queue and cached frames are moved to locals
// under the lock and let go after it.
int32_t ZoCHWVideoEncoder::stop() {
  std::shared_ptr<platform::DispatchQueue> oldQueue;
  std::shared_ptr<platform::DispatchTimer> oldTimer;
  decltype(sampleBuffers_) oldCache;
  {
    std::lock_guard<ZoCMutex> guard(lock_);
    if (compressionSession_) {
      char line[128];
      std::snprintf(line, sizeof line, "VideoEncoder[%p]: Stop, streamType:%u", static_cast<void*>(this),
                    streamType_.load());
      mirel::monitor::OnlineLog(kOnlineLogInfo, line, kStreamTypeLegend);
    }
    if (enableEncodeCache_ && encodeTimer_) {
      encodeTimer_->Cancel();
      oldTimer = std::move(encodeTimer_);
      // Cached frames not yet submitted are dropped without an error to the delegate.
      oldCache.swap(sampleBuffers_);
    }
    // Must come before the resets: completing the session can still deliver packets, which need
    // this run's gop numbers and last decode time.
    releaseSession();
    setStatusValue(0.0, kStatusOutputFps, static_cast<uint16_t>(streamType_.load()));
    lastBitrate_ = 0;
    real_bitrate_ = 0;
    real_fps_ = 0;
    lastDTS_ = 0;
    gopIndex_ = 0;
    gopFrameIndex_ = 0;
    frameIndex_ = 0;
    rates_.ResetTiming();
    encoderInitFPS_ = 15;
    encoderInitGop_ = 1;
    oldQueue = std::move(encodeQueue_);
  }
  // Joined outside the lock: a task still running on it may be waiting for it.
  oldTimer.reset();
  // A frame task still left on the queue finds no session, so encodeSample returns false and the
  // delegate gets a submit failure.
  oldQueue.reset();
  return kZoVideoEncodeOK;
}

// OK means only that the frame was queued. What goes wrong later reaches the owner through the
// delegate and the notify event.
int32_t ZoCHWVideoEncoder::pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                            uint64_t timestamp) {
  if (!sampleBuffer) {
    deliverError(kZoVideoEncodeBadParameter);
    sendNotifyEvent(kZoEvtEncodeFailed);
    ZOC_LOGE("ZoCHWVideoEncoder pushSampleBuffer error, sampleBuffer is NULL");
    return kZoVideoEncodeBadParameter;
  }
  std::lock_guard<ZoCMutex> guard(lock_);
  // The queue exists from startWith to stop, so its absence means not started.
  if (!encodeQueue_) {
    sendNotifyEvent(kZoEvtEncodeFailed);
    return kZoVideoEncodeNotStarted;
  }
  std::weak_ptr<ZoCHWVideoEncoder> weak = weakSelf();
  const bool cached = enableEncodeCache_;
  encodeQueue_->Async([weak, sampleBuffer, timestamp, cached] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<ZoCMutex> guard(self->lock_);
    if (cached) {
      // Keeps the newest two frames: with A and B waiting, C pushes out A, and no error is
      // reported for it. This bounds the delay when pushes outrun the timer.
      if (self->sampleBuffers_.size() >= 2) self->sampleBuffers_.pop_front();
      self->sampleBuffers_.emplace_back(sampleBuffer, timestamp);
      return;
    }
    if (!self->encodeSample(sampleBuffer, timestamp)) {
      self->deliverError(kZoVideoEncodeSubmitFailed);
      self->sendNotifyEvent(kZoEvtEncodeFailed);
    }
  });
  return kZoVideoEncodeOK;
}

// Submits at most one frame per tick, the oldest; a tick with an empty cache does nothing.
void ZoCHWVideoEncoder::drainCache() {
  std::lock_guard<ZoCMutex> guard(lock_);
  if (sampleBuffers_.empty()) return;
  auto [sampleBuffer, timestamp] = std::move(sampleBuffers_.front());
  sampleBuffers_.pop_front();
  if (!encodeSample(sampleBuffer, timestamp)) {
    deliverError(kZoVideoEncodeSubmitFailed);
    sendNotifyEvent(kZoEvtEncodeFailed);
  }
}

void ZoCHWVideoEncoder::finishPushSampleBuffer() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard<ZoCMutex> guard(lock_);
    // Copied so that the lock is free during Sync: queued tasks take lock_ themselves, and waiting
    // for them while holding it would deadlock.
    queue = encodeQueue_;
  }
  if (!queue) return;
  // The queue is serial, so this runs after the frames pushed before it. Calling it from the
  // encode queue itself would wait forever. Frames still in the cache are not submitted here.
  queue->Sync([this] {
    std::lock_guard<ZoCMutex> guard(lock_);
    if (!compressionSession_) {
      ZOC_LOGE("ZoCHWVideoEncoder Finish encoding failed, no session");
      return;
    }
    if (compressionSession_->CompleteFrames() != 0) ZOC_LOGE("ZoCHWVideoEncoder Finish encoding failed");
  });
}

void ZoCHWVideoEncoder::setEncodeFps(int32_t fps) {
  std::lock_guard<ZoCMutex> guard(lock_);
  // Only the cache's timer sets a pace of its own; without it frames are encoded as they are
  // pushed, and the call changes nothing.
  if (!enableEncodeCache_ || !encodeTimer_ || fps <= 0 || fps == encoderInitFPS_) return;
  encoderInitFPS_ = fps;
  if (compressionSession_) {
    platform::MediaDictionary properties{{platform::kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{fps}}};
    // The frame limit follows the new rate so that key frames stay equally far apart in time: with
    // gop 2, going from 15 to 10 fps changes it from 30 to 20 frames.
    if (encoderInitGop_ * fps > 0) {
      properties[platform::kVTCompressionPropertyKey_MaxKeyFrameInterval] = encoderInitGop_ * fps;
      properties[platform::kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration] = encoderInitGop_;
    }
    compressionSession_->SetProperties(properties);
  }
  std::weak_ptr<ZoCHWVideoEncoder> weak = weakSelf();
  // Starts after one new period, not at once, so a rate change does not add an extra tick.
  encodeTimer_->StartNanos(TimerPeriodNanos(fps), TimerPeriodNanos(fps), 0, [weak] {
    if (auto self = weak.lock()) self->drainCache();
  });
}

int64_t ZoCHWVideoEncoder::encodeTimerPeriodNanos() const {
  auto* self = const_cast<ZoCHWVideoEncoder*>(this);
  std::lock_guard<ZoCMutex> guard(self->lock_);
  return encodeTimer_ ? encodeTimer_->IntervalNanos() : 0;
}

// False makes the caller report a submit failure; true means it has nothing to report, which
// includes a lost session already announced here.
bool ZoCHWVideoEncoder::encodeSample(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp) {
  using namespace platform;
  std::lock_guard<ZoCMutex> guard(lock_);
  if (!sampleBuffer) {
    ZOC_LOGE("sending NULL sampleBuffer to encoder");
    return false;
  }
  if (!compressionSession_) {
    ZOC_LOGE("sending sampleBuffer to encoder which is not initialized");
    return false;
  }
  const std::shared_ptr<PixelBuffer>& pixelBuffer = sampleBuffer->GetImageBuffer();
  if (!pixelBuffer) {
    ZOC_LOGE("sending a sampleBuffer with NULL pixelbuffer");
    return false;
  }
  if (pixelBuffer->Lock(kPixelBufferLock_ReadOnly) != 0) {
    ZOC_LOGE("encodeSample: can't lock pixelBuffer");
    return false;
  }
  const MediaTime duration =
      encoderInitFPS_ > 0 ? MediaTime::Make(1, static_cast<int32_t>(encoderInitFPS_)) : MediaTime::Invalid();
  // Timestamps are milliseconds: 1500 becomes 1500/1000, or 1.5 seconds.
  const MediaTime pts = MediaTime::Make(static_cast<int64_t>(timestamp), 1000);
  ++submitted_;
  encodeLogger_([timestamp](int64_t ticks) {
    ZOC_LOGI("[VideoCapture] hw encode pts: %llu, ticks: %ld", static_cast<unsigned long long>(timestamp),
             static_cast<long>(ticks));
  });
  MediaDictionary frameProperties;
  const int64_t bitrate = bitrate_;
  // A changed bitrate reaches the session with the next frame. The byte limit goes along as a
  // frame property under the same condition as in createEncoder, so B-frame and VBR sessions get
  // none.
  if (bitrate != lastBitrate_) {
    lastBitrate_ = bitrate;
    compressionSession_->SetProperty(kVTCompressionPropertyKey_AverageBitRate, bitrate * 1024);
    if (!bEnableBFrame_ && !bVBR_) {
      frameProperties[kVTCompressionPropertyKey_DataRateLimits] =
          std::vector<double>{static_cast<double>(bitrate * 1024 / 6), 1.0};
    }
  }
  uint32_t infoFlags = 0;
  const int32_t status = compressionSession_->EncodeFrame(pixelBuffer, pts, duration,
                                                          frameProperties.empty() ? nullptr : &frameProperties,
                                                          static_cast<int64_t>(frameIndex_), &infoFlags);
  // Counts failed submissions too, so a number is not reused within a run; the delegate may see
  // gaps.
  ++frameIndex_;
  pixelBuffer->Unlock(kPixelBufferLock_ReadOnly);
  if (status == 0) return true;
  ZOC_LOGE("ZoCHWVideoEncoder VTCompressionSessionEncodeFrame error:%d", status);
  if (IsSessionGone(status)) {
    sendNotifyEvent(kZoVideoEncodeSessionInvalid);
    // The event has already gone out; returning false would make the caller add a submit failure
    // for the same frame.
    return true;
  }
  return false;
}

// Takes no lock_: releaseSession and finishPushSampleBuffer hold it while they complete the
// session's frames, and an output waiting for it on another thread would block them.
void ZoCHWVideoEncoder::onCodecFinished(int64_t frameRefcon, int32_t status, uint32_t infoFlags,
                                        const std::shared_ptr<platform::SampleBuffer>& sample) {
  using namespace platform;
  if (status != 0) {
    ZOC_LOGE("ZoCHWVideoEncoder onCodecFinished error:%d", status);
    deliverError(kZoVideoEncodeNotStarted);
    return;
  }
  // A frame the session chose to drop is no error; the delegate only sees a gap in frameIndex.
  if ((infoFlags & kVTEncodeInfo_FrameDropped) && !sample) {
    ZOC_LOGI("drop frame %llu by System HWEncoder!!", static_cast<unsigned long long>(frameRefcon));
    return;
  }
  if (!sample) {
    ZOC_LOGE("ZoCHWVideoEncoder onCodecFinished without a sample");
    deliverError(kZoVideoEncodeNotStarted);
    return;
  }
  bool hasAttachments = false;
  const bool keyFrame = IsSyncSample(*sample, &hasAttachments);
  // Without attachments a key frame cannot be told from the others, so the sample is refused
  // instead of numbered wrongly.
  if (!hasAttachments) {
    deliverError(kZoVideoEncodeNoAttachments);
    return;
  }

  const uint64_t pts = SampleTimeMs(sample->GetPresentationTimeStamp());
  const MediaTime decodeTime = sample->GetDecodeTimeStamp();
  // A decode time of 0 counts as missing, and the presentation time takes its place.
  const bool decodeValid = decodeTime.IsValid() && !decodeTime.IsIndefinite() && decodeTime.value != 0;
  const uint64_t decodeBase = decodeValid ? SampleTimeMs(decodeTime) : pts;
  // Decode time 200 gives 90, and 50 gives 0 as the result cannot go negative. Without a decode
  // time, pts 300 gives 190, but pts 50 stays 50.
  const uint64_t candidate =
      decodeBase >= kDecodeTimeLeadMs ? decodeBase - kDecodeTimeLeadMs : (decodeValid ? 0 : pts);
  // Keeps decode times strictly rising: after 90, a candidate of 85 becomes 91. As lastDTS_ starts
  // at 0, a first candidate of 0 becomes 1.
  const uint64_t dts = candidate > lastDTS_ ? candidate : lastDTS_ + 1;
  lastDTS_ = dts;

  std::vector<uint8_t> payload;
  const bool annexB = bAnnexB_;
  if (keyFrame) AppendParameterSets(*sample, annexB, &payload);
  if (const auto& block = sample->GetDataBuffer()) {
    // The rewrite below begins here, past the parameter sets, which AppendParameterSets has
    // already written in the chosen format.
    const size_t start = payload.size();
    payload.insert(payload.end(), block->Data(), block->Data() + block->DataLength());
    if (annexB) {
      // Length prefix and start code both take four bytes, so the change is made in place: 00 00
      // 00 05 becomes 00 00 00 01 and the next prefix is 9 bytes on. The length must be read
      // before it is overwritten; one that runs past the end just ends the loop.
      size_t offset = start;
      while (offset + 4 <= payload.size()) {
        const uint32_t length = (uint32_t{payload[offset]} << 24) | (uint32_t{payload[offset + 1]} << 16) |
                                (uint32_t{payload[offset + 2]} << 8) | payload[offset + 3];
        payload[offset] = payload[offset + 1] = payload[offset + 2] = 0;
        payload[offset + 3] = 1;
        offset += 4 + static_cast<size_t>(length);
      }
    }
  }

  const double now = static_cast<double>(zof_getutctick());
  const uint16_t streamKey = static_cast<uint16_t>(streamType_.load());
  const ZoEncodedFrameRates::Step step = rates_.Add(keyFrame, payload.size(), now);
  if (keyFrame) {
    // Steps over numbers whose low byte is 0: 254 goes to 255, then 255 to 257.
    gopIndex_ += ((gopIndex_ + 1) & 0xff) == 0 ? 2 : 1;
    gopFrameIndex_ = 0;
    encode_gop_ = step.gopFrames;
  } else {
    ++gopFrameIndex_;
  }
  // Rates are published only when this frame yields a new figure; otherwise the last values stand.
  if (step.hasGopKbps) {
    real_bitrate_ = step.gopKbps;
    setStatusValue(step.gopKbps, kStatusOutputBitrate, streamKey);
  }
  if (step.hasFps) {
    real_fps_ = step.fps;
    setStatusValue(static_cast<double>(step.fps), kStatusOutputFps, streamKey);
  }
  ++encode_frame_count_;
  callDelegate(std::move(payload), keyFrame ? 0 : 1, gopIndex_, gopFrameIndex_, static_cast<uint64_t>(frameRefcon),
               pts, dts, kZoVideoEncodeOK);
}

void ZoCHWVideoEncoder::callDelegate(std::vector<uint8_t> bytes, int32_t type, uint64_t gopIndex,
                                     uint64_t gopFrameIndex, uint64_t frameIndex, uint64_t pts, uint64_t dts,
                                     int32_t error) {
  // Holds the delegate for the whole call; with none set the packet is dropped.
  auto delegate = this->delegate();
  if (!delegate) return;
  if (error == kZoVideoEncodeOK) delegate->onEncodeFinished(streamType_, gopIndex, gopFrameIndex);
  auto packet = std::make_shared<ZoSNALPacket>();
  packet->nalData = std::move(bytes);
  packet->nalType = type;
  packet->gopIndex = gopIndex;
  packet->gopFrameIndex = gopFrameIndex;
  packet->frameIndex = frameIndex;
  // A frame refers to the one before it in the gop, so place 3 names 2; the key frame, at place 0,
  // names itself.
  packet->refFrameIndex = type == 0 ? gopFrameIndex : gopFrameIndex - 1;
  // For type -1 at place 0 the unsigned subtraction above wraps to the largest value, so it is set
  // back to 0.
  if (type == -1) packet->refFrameIndex = 0;
  packet->pts = pts;
  packet->dts = dts;
  packet->streamType = streamType_;
  delegate->onEncodeNAL(packet, error);
}

}  // namespace zomirel
