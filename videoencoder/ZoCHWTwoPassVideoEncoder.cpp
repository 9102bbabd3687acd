/*
 * Encodes H.264 in two passes over the same frames and hands the result to the delegate as NAL
 * packets on the main queue. Pushed frames run through a serial queue into the compression
 * session, whose output is stored in a frame silo rather than delivered at once. When the first
 * pass ends, the session names the time ranges it wants again, the owner's block pushes those
 * frames, and the silo is then read out from start to end. The session mutex guards the session
 * and counters; the in-flight mutex guards tokens and frame indexes and may be taken inside it,
 * not the other way round.
 */
#include "videoencoder/ZoCHWTwoPassVideoEncoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Directories.h"
#include "platform/Uuid.h"
#include "videoencoder/EncodedSampleReading.h"

namespace zomirel {

namespace {

constexpr uint32_t kTwoPassOnlineLogInfo = 2;
constexpr char kTwoPassFolderLabel[] = "com.kestrin.mirelSDK.encoder";
// Decode times run this far behind the session's, as the real-time
// encoder's do.
constexpr uint64_t kTwoPassDecodeTimeLeadMs = 110;
// Keys for setStatusValue. The frame rate is also set to 0 on stop, so the last measured value
// does not linger.
constexpr int kTwoPassStatusOutputFps = 4001;
constexpr int kTwoPassStatusOutputBitrate = 4002;

}  // namespace

// An empty factory falls back to the platform's default. The queue must be serial: frames have to
// reach the session in push order, and the end of a pass has to come after the frames pushed
// before it.
ZoCHWTwoPassVideoEncoder::ZoCHWTwoPassVideoEncoder(platform::CompressionSessionFactory factory)
    : factory_(factory ? std::move(factory) : platform::DefaultCompressionSessionFactory()),
      encodeQueue_(platform::DispatchQueue::CreateSerial("HWTwoPassVideoEncoderQueue")) {}

ZoCHWTwoPassVideoEncoder::~ZoCHWTwoPassVideoEncoder() {
  ZOC_LOGI("ZoCHWTwoPassVideoEncoder dealloc:%p", static_cast<void*>(this));
  std::lock_guard<std::mutex> lock(sessionMutex_);
  releaseEncoder();
  currentParam_.reset();
  // The session is invalidated before the storage it writes to is closed. An output callback that
  // still runs holds its own reference to the silo.
  if (compressionSession_) compressionSession_->Invalidate();
  compressionSession_.reset();
  if (multiPassStorage_) multiPassStorage_->Close();
  multiPassStorage_.reset();
  outputSilo_.reset();
}

// Needs an encoder owned by a shared_ptr, so it cannot be used from the constructor or the
// destructor.
std::weak_ptr<ZoCHWTwoPassVideoEncoder> ZoCHWTwoPassVideoEncoder::weakSelf() {
  return std::static_pointer_cast<ZoCHWTwoPassVideoEncoder>(shared_from_this());
}

std::string ZoCHWTwoPassVideoEncoder::tempFolder() const {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return tempFileFolder_;
}

// The block is read when the first pass ends, so it has to be set before then.
void ZoCHWTwoPassVideoEncoder::setFirstPassEncodeFinished(FirstPassEncodeFinished block) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  firstPassEncodeFinished_ = std::move(block);
}

int32_t ZoCHWTwoPassVideoEncoder::startWith(const ZoSVideoEncoderParam* param) {
  if (!param) return kZoVideoEncodeBadParameter;
  LogStartLine(this, "two pass hardware", *param);
  int32_t result = kZoVideoEncodeOK;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // A start while already running changes nothing: the new parameters are ignored, no event is
    // sent and the result is OK.
    if (runningState_ == 0) {
      started = true;
      result = initEncoder(*param);
      if (result == kZoVideoEncodeOK) {
        char line[128];
        std::snprintf(line, sizeof line, "VideoEncoder[%p]: Start successfully, streamType:%u",
                      static_cast<void*>(this), static_cast<uint32_t>(param->streamType));
        mirel::monitor::OnlineLog(kTwoPassOnlineLogInfo, line);
        runningState_ = 1;
      }
    }
  }
  // Outside the lock: the owner may call back from its event handler.
  if (started) sendNotifyEvent(result == kZoVideoEncodeOK ? kZoEvtHardwareEncoding : kZoEvtHardwareStartFailed);
  ZOC_LOGI("Enables hardware encoding");
  return result;
}

int32_t ZoCHWTwoPassVideoEncoder::initEncoder(const ZoSVideoEncoderParam& param) {
  // A zero gop or fps would also give zero tokens below, and then a push would wait until the
  // encoder is released.
  if (param.width == 0 || param.height == 0 || param.gop == 0 || param.fps == 0) return kZoVideoEncodeBadParameter;
  currentParam_ = param;
  // A failure here is only logged; the folder name stays empty and createSession turns that into
  // the error.
  if (tempFileFolder_.empty()) {
    tempFileFolder_ = platform::CreatePrivateTempDirectory(kTwoPassFolderLabel);
    if (tempFileFolder_.empty()) ZOC_LOGE("Error when creating temp dir: %s", std::strerror(errno));
  }
  // With no bitrate set, one is derived from the picture diagonal, in kbit/s. For 1280x720 the
  // diagonal is about 1468.6, times 1.2 gives 1762.
  if (bitrate_ == 0) {
    const double diagonal = std::sqrt(static_cast<double>(param.width) * param.width +
                                      static_cast<double>(param.height) * param.height);
    bitrate_ = static_cast<int64_t>(diagonal * 1.2);
  }
  clearState();
  const int32_t result = createSession(param);
  if (result != kZoVideoEncodeOK) releaseEncoder();
  return result;
}

// Replaces the old session, storage and silo, then sets up a new session and opens its first pass.
// On failure it returns at once and leaves the cleanup to initEncoder, which calls releaseEncoder.
int32_t ZoCHWTwoPassVideoEncoder::createSession(const ZoSVideoEncoderParam& param) {
  using namespace platform;
  if (compressionSession_) compressionSession_->Invalidate();
  compressionSession_.reset();
  if (multiPassStorage_) multiPassStorage_->Close();
  multiPassStorage_.reset();
  outputSilo_.reset();

  // The storage and the silo come first so the session's callback can hold
  // the silo it fills.
  const std::string storagePath = tempFileFolder_ + "/storage-" + NewUuidString();
  if (tempFileFolder_.empty() ||
      MultiPassStorage::Create(storagePath, MediaTimeRange::Invalid(), &multiPassStorage_) != kMediaSuccess) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder cannot create the multi-pass storage");
    return kZoVideoEncodeSessionFailed;
  }
  siloTempFilePath_ = tempFileFolder_ + "/result-" + NewUuidString();
  if (FrameSilo::Create(siloTempFilePath_, MediaTimeRange::Invalid(), &outputSilo_) != kMediaSuccess) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder cannot create the frame silo");
    return kZoVideoEncodeSessionFailed;
  }
  secondPass_ = false;

  // Each session gets its own number, which its callback carries. Output that arrives late from an
  // earlier session is recognised by it and cannot touch the tokens or indexes of the new one.
  const uint64_t generation = ++sessionGeneration_;
  // The callback holds the encoder weakly, since the encoder owns the session and a strong
  // reference would keep both alive.
  std::weak_ptr<ZoCHWTwoPassVideoEncoder> weak = weakSelf();
  CompressionOutputCallback output = [weak, generation, silo = outputSilo_](int64_t refcon, int32_t status,
                                                                             uint32_t flags,
                                                                             std::shared_ptr<SampleBuffer> sample) {
    if (auto self = weak.lock()) self->onSessionOutput(silo, generation, refcon, status, flags, sample);
  };
  std::shared_ptr<CompressionSession> session;
  if (factory_(static_cast<int>(param.width), static_cast<int>(param.height), kVideoCodecType_H264, {},
               std::move(output), &session) != 0 ||
      !session) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder VTCompressionSessionCreate failed");
    return kZoVideoEncodeSessionFailed;
  }
  compressionSession_ = session;

  sessionBitrate_ = bitrate_;
  const bool vbr = param.rateControl == 2;
  MediaDictionary properties;
  // The gop is in seconds and the interval in frames: 15 fps with a gop of 2 gives a key frame at
  // least every 30 frames.
  properties[kVTCompressionPropertyKey_MaxKeyFrameInterval] = static_cast<int64_t>(param.fps) * param.gop;
  properties[kVTCompressionPropertyKey_RealTime] = param.realTime;
  properties[kVTCompressionPropertyKey_AllowTemporalCompression] = true;
  properties[kVTCompressionPropertyKey_AllowFrameReordering] = param.enableBFrame;
  // Profile values other than 2 and 3 fall back to Baseline.
  properties[kVTCompressionPropertyKey_ProfileLevel] = param.profile == 3   ? kVTProfileLevel_H264_High_AutoLevel
                                                       : param.profile == 2 ? kVTProfileLevel_H264_Main_AutoLevel
                                                                            : kVTProfileLevel_H264_Baseline_AutoLevel;
  properties[kVTCompressionPropertyKey_ExpectedFrameRate] = static_cast<int64_t>(param.fps);
  properties[kVTCompressionPropertyKey_AverageBitRate] = sessionBitrate_ * 1024;
  // The limit is a pair of bytes and seconds. At 800 kbit/s it is 800 * 128 = 102,400 bytes per
  // second, the same rate as the average of 800 * 1024 bits. It is left out with B-frames or rate
  // control 2; encodeSample repeats this condition when the bitrate changes, so keep the two
  // alike.
  if (!param.enableBFrame && !vbr) {
    properties[kVTCompressionPropertyKey_DataRateLimits] = std::vector<double>{static_cast<double>(sessionBitrate_ * 128), 1.0};
  }
  properties[kVTCompressionPropertyKey_MaxFrameDelayCount] = int64_t{5};
  properties[kVTCompressionPropertyKey_H264EntropyMode] = vbr ? kVTH264EntropyMode_CAVLC : kVTH264EntropyMode_CABAC;
  properties[kVTCompressionPropertyKey_MultiPassStorage] = multiPassStorage_->path();
  // The order matters: the properties, with the multi-pass storage among them, must be in place
  // before the session prepares and the first pass begins.
  if (session->SetProperties(properties) != 0 || session->PrepareToEncodeFrames() != 0 || session->BeginPass(0) != 0) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder cannot prepare the first pass");
    return kZoVideoEncodeSessionFailed;
  }
  {
    // Pushes are let in last, once the session is ready. There is one token per frame of a key
    // frame interval, so 15 fps with a gop of 2 lets 30 frames be outstanding before a push waits.
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    inFlight_.indexes.clear();
    inFlight_.readyForNextPass = false;
    inFlight_.tokens = static_cast<int64_t>(param.fps) * param.gop;
    inFlight_.released = false;
    inFlight_.generation = generation;
  }
  return kZoVideoEncodeOK;
}

// Resets counters and timing of a run. The bitrate is kept, and the in-flight state is reset by
// createSession instead.
void ZoCHWTwoPassVideoEncoder::clearState() {
  frameIndex_ = 0;
  gopIndex_ = 0;
  gopFrameIndex_ = 0;
  lastDTS_ = 0;
  hasLastDTS_ = false;
  rates_.Clear();
  siloCount_ = 0;
  realFPS_ = 0;
  encodeFrameCount_ = 0;
  encodeGop_ = 0;
}

// Ends the run without waiting for the session: pushes waiting for room
// wake and answer 10000004; the session objects stay until the next start
// or the destructor.
void ZoCHWTwoPassVideoEncoder::releaseEncoder() {
  ZOC_LOGI("ZoCHWTwoPassVideoEncoder release encoder:%p", static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    inFlight_.released = true;
    inFlight_.readyForNextPass = false;
  }
  // Wakes all waiters, since each blocked push has to see the release and return.
  inFlight_.cv.notify_all();
  sessionBitrate_ = 0;
  if (!tempFileFolder_.empty() && !platform::RemovePrivateTempDirectory(tempFileFolder_)) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder could not remove all of %s", tempFileFolder_.c_str());
  }
  // The empty name makes the next start create a fresh folder.
  tempFileFolder_.clear();
}

int32_t ZoCHWTwoPassVideoEncoder::stop() {
  int32_t result = kZoVideoEncodeOK;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (runningState_ == 0) {
      result = kZoVideoEncodeSessionFailed;
    } else {
      if (compressionSession_) {
        char line[96];
        std::snprintf(line, sizeof line, "VideoEncoder[%p]: Stop", static_cast<void*>(this));
        mirel::monitor::OnlineLog(kTwoPassOnlineLogInfo, line);
      }
      runningState_ = 0;
      releaseEncoder();
      setStatusValue(0.0, kTwoPassStatusOutputFps,
                     static_cast<uint16_t>(currentParam_ ? currentParam_->streamType : 0));
      clearState();
    }
  }
  // Work already queued finishes (as no-ops now) before stop returns, so
  // nothing of this run touches the session afterwards.
  if (encodeQueue_ && !encodeQueue_->IsCurrent()) encodeQueue_->Sync([] {});
  return result;
}

// Blocks the caller until a frame comes back or the encoder is released; false means released. Do
// not call it under the session mutex: stop needs that mutex to release the waiters, and the
// queued frames need it to be encoded.
bool ZoCHWTwoPassVideoEncoder::takeToken() {
  std::unique_lock<std::mutex> lock(inFlight_.mutex);
  inFlight_.cv.wait(lock, [this] { return inFlight_.released || inFlight_.tokens > 0; });
  if (inFlight_.released) return false;
  --inFlight_.tokens;
  return true;
}

void ZoCHWTwoPassVideoEncoder::giveToken(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    // A token of an earlier session is dropped, since createSession has already set a full count
    // for the new one.
    if (generation != inFlight_.generation) return;
    ++inFlight_.tokens;
  }
  inFlight_.cv.notify_all();
}

// Queued work holds the encoder weakly, so it does not prolong its life; if the encoder is gone
// when the task comes up, the task is skipped.
void ZoCHWTwoPassVideoEncoder::post(std::function<void(ZoCHWTwoPassVideoEncoder&)> task) {
  if (!encodeQueue_) return;
  std::weak_ptr<ZoCHWTwoPassVideoEncoder> weak = weakSelf();
  encodeQueue_->Async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

// May block the caller while too many frames are outstanding. OK means only that the frame was
// queued: a later failure to submit it arrives as an error packet and an event.
int32_t ZoCHWTwoPassVideoEncoder::pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                                   uint64_t timestamp) {
  if (!sampleBuffer) {
    deliverError(kZoVideoEncodeBadParameter);
    sendNotifyEvent(kZoEvtEncodeFailed);
    return kZoVideoEncodeBadParameter;
  }
  if (runningState_ == 0 || !encodeQueue_) return kZoVideoEncodeSessionFailed;
  if (!takeToken()) return kZoVideoEncodeSessionFailed;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    generation = sessionGeneration_;
    // Checked again because stop may have run while this push waited for its token. The token then
    // goes back.
    if (runningState_ == 0) {
      giveToken(generation);
      return kZoVideoEncodeSessionFailed;
    }
  }
  post([sampleBuffer, timestamp, generation](ZoCHWTwoPassVideoEncoder& self) {
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(self.sessionMutex_);
      bool quiet = false;
      if (!self.encodeSample(sampleBuffer, timestamp, &quiet)) {
        // Nothing will come back for it, so its place is free again.
        self.giveToken(generation);
        failed = !quiet;
      }
    }
    // A frame that was skipped because the encoder stopped or the sample holds no picture is
    // quiet: its token returns but the owner is not told.
    if (failed) {
      self.deliverError(kZoVideoEncodeSubmitFailed);
      self.sendNotifyEvent(kZoEvtEncodeFailed);
    }
  });
  return kZoVideoEncodeOK;
}

bool ZoCHWTwoPassVideoEncoder::encodeSample(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                            uint64_t timestamp, bool* quiet) {
  using namespace platform;
  *quiet = true;
  // Runs on the encode queue under the session mutex. The stop may have come after the frame was
  // queued, so the state is checked once more.
  if (!sampleBuffer || !compressionSession_ || runningState_ == 0) return false;
  const std::shared_ptr<PixelBuffer>& pixelBuffer = sampleBuffer->GetImageBuffer();
  if (!pixelBuffer) return false;
  *quiet = false;
  if (pixelBuffer->Lock(kPixelBufferLock_ReadOnly) != 0) {
    ZOC_LOGE("encodeSample: can't lock buffer when encoding");
    return false;
  }
  // Read once, so the value compared, stored and given to the session is the same even if the
  // bitrate is changed meanwhile. A new bitrate takes effect from this frame on, without a new
  // session.
  const int64_t bitrate = bitrate_;
  if (bitrate != sessionBitrate_) {
    sessionBitrate_ = bitrate;
    MediaDictionary properties{{kVTCompressionPropertyKey_AverageBitRate, bitrate * 1024}};
    if (currentParam_ && !currentParam_->enableBFrame && currentParam_->rateControl != 2) {
      properties[kVTCompressionPropertyKey_DataRateLimits] = std::vector<double>{static_cast<double>(bitrate * 128), 1.0};
    }
    compressionSession_->SetProperties(properties);
  }
  const int64_t index = frameIndex_;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    // Entered before the frame is submitted, because its output may arrive before EncodeFrame
    // returns. Added afterwards, the index could stay in the set for good and the pass would never
    // count as finished.
    inFlight_.indexes.insert(index);
  }
  uint32_t infoFlags = 0;
  // The timestamp is in milliseconds, hence the timescale of 1000. The index comes back as refcon
  // in onSessionOutput.
  const int32_t status = compressionSession_->EncodeFrame(pixelBuffer, MediaTime::Make(static_cast<int64_t>(timestamp), 1000),
                                                          MediaTime::Invalid(), nullptr, index, &infoFlags);
  ++frameIndex_;
  pixelBuffer->Unlock(kPixelBufferLock_ReadOnly);
  if (status == 0) return true;
  ZOC_LOGE("VTCompressionSessionEncodeFrame error:%d for %d", status, static_cast<int>(index));
  std::lock_guard<std::mutex> lock(inFlight_.mutex);
  // No output follows a refused frame, so its index must go or the pass would wait for it.
  inFlight_.indexes.erase(index);
  return false;
}

// On the session's thread, never under the session mutex: a pass completion
// holds it while it waits for these calls.
void ZoCHWTwoPassVideoEncoder::onSessionOutput(const std::shared_ptr<platform::FrameSilo>& silo, uint64_t generation,
                                               int64_t refcon, int32_t status, uint32_t infoFlags,
                                               const std::shared_ptr<platform::SampleBuffer>& sample) {
  // The token goes back first, whatever became of the frame, so that a waiting push can go on.
  giveToken(generation);
  if (runningState_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    if (generation != inFlight_.generation) return;
    // A failed frame is back too: the pass must not wait for it for ever.
    inFlight_.indexes.erase(refcon);
  }
  if (status != 0) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder frame %lld failed:%d", static_cast<long long>(refcon), status);
    deliverError(kZoVideoEncodeNotStarted);
  } else if ((infoFlags & platform::kVTEncodeInfo_FrameDropped) && !sample) {
    // A dropped frame is no error: nothing enters the silo, but it can still be the last one the
    // pass was waiting for.
    ZOC_LOGI("drop frame %llu by System HWEncoder!!", static_cast<unsigned long long>(refcon));
  } else {
    // Both passes write to the same silo, the one this session was created with.
    if (!silo || silo->AddSampleBuffer(sample) != platform::kMediaSuccess) {
      deliverError(kZoVideoEncodeNotStarted);
      return;
    }
    if (!secondPass_) ++siloCount_;
  }
  bool next = false;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    // Uses the same mutex as completePass, so either that method sees the empty set or the last
    // output sees the flag. Clearing the flag keeps the next step from being posted twice.
    if (inFlight_.indexes.empty() && inFlight_.readyForNextPass && generation == inFlight_.generation) {
      inFlight_.readyForNextPass = false;
      next = true;
    }
  }
  if (next) {
    // Posted rather than called, since the next step needs the session mutex, which this thread
    // must not take.
    post([](ZoCHWTwoPassVideoEncoder& self) {
      std::lock_guard<std::mutex> lock(self.sessionMutex_);
      if (self.runningState_ != 0) self.runNextStep();
    });
  }
}

// Ends the current pass, the first or the second. It is queued behind the frames already pushed,
// so those are submitted before the session is asked to complete.
void ZoCHWTwoPassVideoEncoder::finishPushSampleBuffer() {
  post([](ZoCHWTwoPassVideoEncoder& self) {
    std::lock_guard<std::mutex> lock(self.sessionMutex_);
    self.completePass();
  });
}

// Under the session mutex, on the encode queue.
void ZoCHWTwoPassVideoEncoder::completePass() {
  if (runningState_ == 0 || !compressionSession_) return;
  if (compressionSession_->CompleteFrames() != 0) {
    ZOC_LOGE("ZoCHWTwoPassVideoEncoder completing the pass failed");
    // Released before the owner hears of it: by then pushes answer 10000004.
    releaseEncoder();
    deliverError(kZoVideoEncodeSubmitFailed);
    return;
  }
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    now = inFlight_.indexes.empty();
    // With frames still out, the step is left to onSessionOutput, which starts it when the last
    // index is gone.
    inFlight_.readyForNextPass = !now;
  }
  if (now) runNextStep();
}

void ZoCHWTwoPassVideoEncoder::runNextStep() {
  if (secondPass_) {
    launchSilo();
  } else {
    finishAndBeginSecondPass();
  }
}

void ZoCHWTwoPassVideoEncoder::finishAndBeginSecondPass() {
  using namespace platform;
  if (runningState_ == 0 || !compressionSession_) return;
  // Set before the second-pass frames come in, so that their output is not added to siloCount_ and
  // the next completed pass leads to the silo.
  secondPass_ = true;
  frameIndex_ = 0;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    inFlight_.readyForNextPass = false;
  }
  bool further = false;
  int32_t status = compressionSession_->EndPass(&further);
  ZOC_LOGI("VTCompressionSessionEndPass with %d", status);
  std::vector<MediaTimeRange> ranges;
  // Each call depends on the one before: the ranges come from the session, the silo must learn
  // them, and only then does the next pass open. It opens as the final pass, so there is no third.
  if (status == 0 && further) {
    status = compressionSession_->GetTimeRangesForNextPass(&ranges);
    ZOC_LOGI("VTCompressionSessionGetTimeRangesForNextPass with %d", status);
    if (status == 0) {
      status = outputSilo_ ? outputSilo_->SetTimeRangesForNextPass(ranges) : kMediaInvalidArgument;
      ZOC_LOGI("Silo VTFrameSiloSetTimeRangesForNextPass with %d", status);
    }
    if (status == 0) {
      status = compressionSession_->BeginPass(kVTCompressionSessionBeginFinalPass);
      ZOC_LOGI("VTCompressionSessionBeginPass with %d", status);
    }
  }
  if (status != 0) {
    // Released before the owner hears of it: by then pushes answer 10000004.
    releaseEncoder();
    deliverError(kZoVideoEncodeSubmitFailed);
    return;
  }
  // The session wants nothing again, so the first pass is already the result and is delivered as
  // it stands.
  if (!further || ranges.empty()) {
    launchSilo();
    return;
  }
  frameIndex_ = 0;
  if (!firstPassEncodeFinished_) return;
  std::weak_ptr<ZoCHWTwoPassVideoEncoder> weak = weakSelf();
  // For the block to call once it has pushed the frames of the ranges again. Both tasks go to the
  // serial queue, so the pass is completed before the session is ended and invalidated.
  auto completion = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->finishPushSampleBuffer();
    self->post([](ZoCHWTwoPassVideoEncoder& encoder) {
      std::lock_guard<std::mutex> lock(encoder.sessionMutex_);
      if (!encoder.compressionSession_) return;
      bool more = false;
      encoder.compressionSession_->EndPass(&more);
      encoder.compressionSession_->Invalidate();
    });
  };
  // Runs on a global queue and not here: the block pushes frames, and a push takes the session
  // mutex held now and may wait for tokens that the encode queue must first free.
  FirstPassEncodeFinished block = firstPassEncodeFinished_;
  platform::DispatchQueue::GetGlobalQueue(0)->Async(
      [block, ranges, completion] { block(ranges.size(), ranges, completion); });
}

void ZoCHWTwoPassVideoEncoder::launchSilo() {
  if (!outputSilo_) return;
  uint64_t index = 0;
  // Packets are numbered from 0 in silo order. After a stop the remaining samples are passed over
  // without being delivered.
  const int32_t status = outputSilo_->ForEachSampleBuffer([&](const std::shared_ptr<platform::SampleBuffer>& sample) {
    if (runningState_ != 0) compressSampleBuffer(sample, index++);
    return 0;
  });
  bool idle;
  {
    std::lock_guard<std::mutex> lock(inFlight_.mutex);
    idle = inFlight_.indexes.empty();
  }
  if (idle && runningState_ != 0) {
    std::weak_ptr<ZoIVideoEncoderDelegate> delegate = this->delegate();
    std::weak_ptr<ZoCHWTwoPassVideoEncoder> weak = weakSelf();
    // Sent through the main queue like the packets, so it reaches the delegate after the ones
    // posted above.
    platform::DispatchQueue::MainQueue()->Async([delegate, weak] {
      auto target = delegate.lock();
      auto self = weak.lock();
      if (target && self) target->encodeFinished(self.get());
    });
  }
  ZOC_LOGI("silo launched with result: %d, #silo: %llu", status, static_cast<unsigned long long>(index));
}

void ZoCHWTwoPassVideoEncoder::compressSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                                    uint64_t index) {
  bool hasAttachments = false;
  const bool keyFrame = IsSyncSample(*sample, &hasAttachments);
  // Without attachments there is no telling a key frame from another, so the sample is replaced by
  // an error packet. Its index is used up all the same.
  if (!hasAttachments) {
    deliverError(kZoVideoEncodeNoAttachments);
    return;
  }

  const uint64_t pts = SampleTimeMs(sample->GetPresentationTimeStamp());
  const uint64_t decodeMs = SampleTimeMs(sample->GetDecodeTimeStamp());
  // A decode time of 0 counts as missing and the presentation time is used instead.
  const uint64_t decodeBase = decodeMs != 0 ? decodeMs : pts;
  // Stops at 0 instead of wrapping below it, and the result is then kept rising. Decode times of
  // 0, 66 and 133 ms give candidates 0, 0 and 23, and so 0, 1 and 23.
  const uint64_t candidate = decodeBase >= kTwoPassDecodeTimeLeadMs ? decodeBase - kTwoPassDecodeTimeLeadMs : 0;
  // The first packet of a run may take 0 itself.
  const uint64_t dts = !hasLastDTS_ || candidate > lastDTS_ ? candidate : lastDTS_ + 1;
  lastDTS_ = dts;
  hasLastDTS_ = true;

  std::vector<uint8_t> payload;
  // The parameter sets go ahead of the key frame's data, so a decoder can start at this packet.
  if (keyFrame) AppendParameterSets(*sample, false, &payload);
  if (const auto& block = sample->GetDataBuffer()) {
    payload.insert(payload.end(), block->Data(), block->Data() + block->DataLength());
  }

  const double now = static_cast<double>(zof_getutctick());
  const uint16_t streamKey = static_cast<uint16_t>(currentParam_ ? currentParam_->streamType : 0);
  const ZoEncodedFrameRates::Step step = rates_.Add(keyFrame, payload.size(), now);
  // The first key frame of a run opens GOP 1. A key frame has position 0 in its GOP and the frames
  // after it count 1, 2, 3.
  if (keyFrame) {
    ++gopIndex_;
    gopFrameIndex_ = 0;
    encodeGop_ = step.gopFrames;
  } else {
    ++gopFrameIndex_;
  }
  if (step.hasGopKbps) setStatusValue(step.gopKbps, kTwoPassStatusOutputBitrate, streamKey);
  if (step.hasFps) {
    realFPS_ = step.fps;
    setStatusValue(static_cast<double>(step.fps), kTwoPassStatusOutputFps);
  }
  ++encodeFrameCount_;

  auto packet = std::make_shared<ZoSNALPacket>();
  packet->nalData = std::move(payload);
  packet->nalType = keyFrame ? 0 : 1;
  packet->gopIndex = gopIndex_;
  packet->gopFrameIndex = gopFrameIndex_;
  packet->frameIndex = index;
  // A frame names the one before it in the GOP: position 3 refers to 2, and position 1 to the key
  // frame at 0.
  packet->refFrameIndex = keyFrame ? 0 : gopFrameIndex_ - 1;
  packet->pts = pts;
  packet->dts = dts;
  deliver(std::move(packet), kZoVideoEncodeOK);
}

void ZoCHWTwoPassVideoEncoder::deliver(std::shared_ptr<ZoSNALPacket> packet, int32_t error) {
  std::weak_ptr<ZoIVideoEncoderDelegate> delegate = this->delegate();
  // Spares the queue a task when nobody listens. The delegate is looked up again on the main
  // queue, as it may go away in between.
  if (delegate.expired()) return;
  platform::DispatchQueue::MainQueue()->Async([delegate, packet = std::move(packet), error] {
    if (auto target = delegate.lock()) target->onEncodeNAL(packet, error);
  });
}

void ZoCHWTwoPassVideoEncoder::deliverError(int32_t error) {
  auto packet = std::make_shared<ZoSNALPacket>();
  // Type -1 with no data marks a packet that carries only the error code; real packets have 0 for
  // a key frame and 1 for others.
  packet->nalType = -1;
  deliver(std::move(packet), error);
}

}  // namespace zomirel
