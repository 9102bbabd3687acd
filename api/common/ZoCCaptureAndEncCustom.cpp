// Application video: pictures the application hands in at any rate go to the
// encode path at the stream's frame rate from the thread
// "PushCustomSampleBuffer"; the last one is repeated until a new one comes.
#include <chrono>
#include <cinttypes>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCCommonHelper.h"
#include "api/common/ZoCPusherUtil.h"
#include "api/common/ZoReplayKitMixer.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"

namespace zomirel::api {

namespace {

// Paces application pictures into the encoder. sendVideoSampleBuffer and sendVideoFrame process
// the first picture of a run at once and queue later ones in sampleBufferArray_, from which
// RunCustomCaptureLoop takes the front one on each turn. processSampleBuffer rotates and encodes
// it directly, while processVideoFrame hands it to the video pre-processor through the camera
// queue; both also advance the queue. customMutex_ guards the queue and its flags, and must be
// recursive because the callers hold it while the process methods lock it again.
// startCustomCapture opens a run, and stopCustomCapture joins the loop before it clears what the
// loop used.
bool CaeIsNV12(uint32_t format) {
  return format == platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange ||
         format == platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
}

bool CaeIsI420(uint32_t format) {
  return format == platform::kPixelFormat_420YpCbCr8Planar || format == platform::kPixelFormat_420YpCbCr8PlanarFullRange;
}

}  // namespace

// Returns -1 and leaves the current run untouched when a loop thread already exists. Otherwise the
// queue and both flags are reset before the thread starts, so nothing from an earlier run is
// shown.
int32_t ZoCCaptureAndEnc::startCustomCapture() {
  {
    std::lock_guard<std::recursive_mutex> lock(customMutex_);
    if (sampleBufferLoopThread_) return -1;
    hasProcessedVideoFrame_ = false;
    setHasCapture(true);
    sampleBufferArray_.clear();
    isLastSampleBuffer_ = false;
    // Each run has its own flag, shared with its thread. StopCustomLoop gives up
    // sampleBufferLoopThread_ before joining, so a new run can begin while the old thread is still
    // ending; a single shared flag reset here would revive that old loop.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    customLoopCancelled_ = cancelled;
    const int32_t fps = videoFPS_;
    sampleBufferLoopThread_ = std::make_unique<ZoCThread>(
        [this, fps, cancelled] { RunCustomCaptureLoop(fps, cancelled); }, "PushCustomSampleBuffer");
    sampleBufferLoopThread_->Start();
    if (ZoCCommonHelper::forceSoftWareVideoEncoder()) enableBFrame_ = true;
    if (preprocessInCustomMode_ && !isVideoProcessing()) _startVideoPreprocessor();
  }
  if (enableCustomAudioCapture_) PrepareCustomAudioBuffer();
  invalidEncoderSessionCount_ = 0;
  return 0;
}

// Takes the thread and its flag out under the lock, so of two concurrent stops only one joins and
// returns true. Do not call it with customMutex_ held: the loop may need that mutex to finish its
// turn, and the join would then never return.
bool ZoCCaptureAndEnc::StopCustomLoop() {
  std::unique_ptr<ZoCThread> thread;
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    std::lock_guard<std::recursive_mutex> lock(customMutex_);
    thread = std::move(sampleBufferLoopThread_);
    cancelled = std::move(customLoopCancelled_);
  }
  if (!thread) return false;
  {
    // The flag changes under the mutex that SleepCustomLoop waits with. Otherwise the notification
    // could fall between its check of the flag and its wait, and the loop would sleep out the
    // whole interval.
    std::lock_guard<std::mutex> lock(customSleepMutex_);
    *cancelled = true;
  }
  customSleepCv_.notify_all();
  // Joined without the monitor: the thread may be waiting for it.
  thread->Join();
  return true;
}

// The loop is ended first, so no turn can be using the queue or the pre-processor when they are
// taken away. The rest of the cleanup runs even if no loop was running.
void ZoCCaptureAndEnc::stopCustomCapture() {
  const bool ran = StopCustomLoop();
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  {
    std::lock_guard<std::recursive_mutex> lock(customMutex_);
    if (ran) {
      sampleBufferArray_.clear();
      isLastSampleBuffer_ = false;
    }
    if (preprocessInCustomMode_) {
      // Lock order here is customMutex_ first, then mutex_. The pre-processor is only moved out at
      // this point, and released after both are unlocked.
      std::lock_guard<std::mutex> objects(mutex_);
      preprocessor = std::move(videoPreproccessor_);
    }
    setHasCapture(false);
  }
  {
    std::lock_guard<std::mutex> lock(preprocessHandOffMutex_);
    // Drops a frame that was handed off but not yet taken. A RunPreprocessHandOff already
    // scheduled then finds nothing pending and returns.
    pendingPreprocess_.reset();
  }
  // Its teardown waits for the video-processing queue: outside every lock.
  preprocessor.reset();
  if (enableCustomAudioCapture_) ReleaseCustomAudioBuffer();
  enableBFrame_ = false;
  invalidEncoderSessionCount_ = 0;
}

bool ZoCCaptureAndEnc::isCustomCaptureRunning() const {
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  return sampleBufferLoopThread_ != nullptr;
}

std::vector<std::shared_ptr<platform::SampleBuffer>> ZoCCaptureAndEnc::queuedPictures() const {
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  std::vector<std::shared_ptr<platform::SampleBuffer>> pictures;
  for (const QueuedPicture& picture : sampleBufferArray_) pictures.push_back(picture.sample);
  return pictures;
}

bool ZoCCaptureAndEnc::isLastSampleBuffer() const {
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  return isLastSampleBuffer_;
}

ZoSize ZoCCaptureAndEnc::originSampleBufferSize() const {
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  return originSampleBufferSize_;
}

// Expects the caller to hold customMutex_. Clearing isLastSampleBuffer_ marks the front as not yet
// shown, so the process methods treat it as a fresh picture.
void ZoCCaptureAndEnc::EnqueuePicture(QueuedPicture picture) {
  // The repeated picture gives way to a new one.
  if (isLastSampleBuffer_) sampleBufferArray_.clear();
  // The oldest stays: it is the one about to be shown.
  while (sampleBufferArray_.size() >= kMaxQueuedPictures) sampleBufferArray_.erase(sampleBufferArray_.begin() + 1);
  isLastSampleBuffer_ = false;
  sampleBufferArray_.push_back(std::move(picture));
}

void ZoCCaptureAndEnc::sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample || !sample->GetImageBuffer()) return;
  const auto& image = sample->GetImageBuffer();
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  // Records the size the picture has once upright: a 1280x720 buffer is noted as 1280x720 for
  // orientation 1 and as 720x1280 otherwise. processSampleBuffer compares this with the video
  // size.
  originSampleBufferSize_ = sampleHomeOrientation_ == 1
                                ? ZoSize{static_cast<double>(image->width()), static_cast<double>(image->height())}
                                : ZoSize{static_cast<double>(image->height()), static_cast<double>(image->width())};
  // The first picture of a run skips the queue and is processed on the caller's thread. Since it
  // is not stored, the loop has nothing to repeat until a second picture arrives.
  if (!hasProcessedVideoFrame_) {
    hasProcessedVideoFrame_ = true;
    processSampleBuffer(sample);
    return;
  }
  EnqueuePicture(QueuedPicture{sample, nullptr});
}

// The frame carries a raw pointer, so a picture that is not owned by a shared_ptr cannot be held
// and is dropped here.
void ZoCCaptureAndEnc::sendVideoFrame(const ZoSVFrame& frame) {
  if (frame.sampleBuffer == nullptr) return;
  // The queue holds its own reference while the picture waits.
  std::shared_ptr<platform::SampleBuffer> sample = frame.sampleBuffer->weak_from_this().lock();
  if (!sample || !sample->GetImageBuffer()) return;
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  if (!hasProcessedVideoFrame_) {
    hasProcessedVideoFrame_ = true;
    processVideoFrame(frame);
    return;
  }
  auto copy = std::make_shared<ZoSVFrame>(frame);
  // The copied frame must point at the sample that the same queue entry keeps alive.
  copy->sampleBuffer = sample.get();
  EnqueuePicture(QueuedPicture{std::move(sample), std::move(copy)});
}

void ZoCCaptureAndEnc::SleepCustomLoop(double ms, const std::atomic<bool>& cancelled) {
  std::unique_lock<std::mutex> lock(customSleepMutex_);
  // The predicate ends the wait early on cancellation and ignores spurious wakeups. Milliseconds
  // become whole microseconds, so 38.5 ms waits 38500.
  customSleepCv_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(ms * 1000)),
                          [&cancelled] { return cancelled.load(); });
}

void ZoCCaptureAndEnc::RunCustomCaptureLoop(int32_t fps, const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // The starting rate only matters while videoFPS_ is 0; with no rate at either place the loop
  // turns every 45 ms.
  float interval = fps > 0 ? 1000.0f / static_cast<float>(fps) - kCustomLoopSlackMs : 45.0f;
  while (true) {
    if (*cancelled) {
      ZOC_LOGI("sampleBufferLoopFun exit");
      return;
    }
    // Read again on each turn, so a changed frame rate takes effect without restarting the loop.
    // At 25 fps the interval is 40 ms less the slack.
    if (const int32_t current = videoFPS_; current != 0) {
      interval = 1000.0f / static_cast<float>(current) - kCustomLoopSlackMs;
    }
    const uint64_t t0 = zof_gettickcount();
    {
      std::lock_guard<std::recursive_mutex> lock(customMutex_);
      // The flag is tested again because a stop may have come while this thread waited for the
      // lock. While paused the queue is left as it is.
      if (!*cancelled && !sampleBufferArray_.empty() && !isPaused_) {
        // A copy, not a reference: the process methods erase or replace the front entry, and the
        // raw pointer set below relies on this copy to keep the picture alive.
        const QueuedPicture first = sampleBufferArray_.front();
        if (preprocessInCustomMode_) {
          ZoSVFrame frame;
          if (first.frame) frame = *first.frame;
          frame.sampleBuffer = first.sample.get();
          processVideoFrame(frame);
        } else {
          processSampleBuffer(first.sample);
        }
      }
    }
    const int64_t elapsed = static_cast<int64_t>(zof_gettickcount() - t0);
    // Time spent on the picture comes off the sleep, so at a 38 ms interval a turn that took 10 ms
    // sleeps 28. A turn that used up its interval still sleeps a full one, during which
    // customMutex_ is free for the senders.
    if (interval > static_cast<float>(elapsed)) {
      SleepCustomLoop(interval - static_cast<float>(elapsed), *cancelled);
    } else {
      ZOC_LOGD("elspMS consume:%lld", static_cast<long long>(elapsed));
      SleepCustomLoop(interval, *cancelled);
    }
  }
}

void ZoCCaptureAndEnc::processSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample || !sample->GetImageBuffer()) return;
  const uint32_t format = sample->GetImageBuffer()->format();
  const bool nv12 = CaeIsNV12(format);
  const bool i420 = CaeIsI420(format);
  const int64_t orientation = sampleHomeOrientation_;
  std::shared_ptr<platform::SampleBuffer> upright;
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  // A repeated picture was already turned upright when it was stored, so rotating it again would
  // tilt it. I420 pictures pass through unrotated.
  if (orientation == 1 || isLastSampleBuffer_ || i420) {
    upright = sample;
  } else {
    upright = ZoCPusherUtil::newSampleBufferByRotate(sample, static_cast<int32_t>(orientation));
    if (!upright) return;
  }
  // Advances the queue. With A and B queued, A's turn removes A; B's turn stores B upright and
  // sets isLastSampleBuffer_; later turns change nothing and show B again until EnqueuePicture
  // clears it for C.
  if (sampleBufferArray_.size() >= 2) {
    sampleBufferArray_.erase(sampleBufferArray_.begin());
    isLastSampleBuffer_ = false;
  } else if (sampleBufferArray_.size() == 1 && !isLastSampleBuffer_) {
    // Kept upright, to be repeated at the frame rate until a new one comes.
    sampleBufferArray_.front() = QueuedPicture{upright, nullptr};
    isLastSampleBuffer_ = true;
  }
  const ZoSize origin = originSampleBufferSize_;
  // Capturing `upright` by reference relies on this call waiting until the block has run.
  RunOnCameraQueueAndWait([this, &upright, origin, nv12, i420] {
    customCaptureLogger_([origin](int64_t ticks) {
      ZOC_LOGI("[VideoCapture] custom capture size: {%g, %g}, ticks: %lld", origin.width, origin.height,
               static_cast<long long>(ticks));
    });
    // Covers a pause that arrives after the loop's own check, and the first picture, which does
    // not pass through the loop.
    if (isPaused_) return;
    const ZoSize current = videoSize();
    // With automatic sizing the stream follows the application's pictures: a stream at 720x1280
    // that receives 1080x1920 is resized before the picture is encoded.
    if (autoSampleBufferSize_ && origin.width != 0 && origin.height != 0 &&
        (origin.width != current.width || origin.height != current.height)) {
      setVideoSize(origin);
      ZOC_LOGI("send custom samplebuffer. change video size:%u %u", static_cast<unsigned>(origin.width),
               static_cast<unsigned>(origin.height));
    }
    const bool software = !enableVideoHWAcceleration_;
    if (software && !nv12 && !i420) {
      ZOC_LOGE("error sampleBuffer format! only yuv nv12 and i420 is suppored in soft encoder mode!");
      return;
    }
    std::shared_ptr<platform::SampleBuffer> buffer = upright;
    // The software encoder takes I420 only, its first picture included.
    if (software && nv12) buffer = ZoCPusherUtil::nv12ToI420sampleBuffer(buffer);
    if (!buffer) return;
    std::shared_ptr<ZoReplayKitMixer> mixer;
    {
      std::lock_guard<std::mutex> mixerLock(mixerMutex_);
      mixer = replayMixer_;
    }
    if (isPushing_ && mixer) mixer->setStartTime(buffer->GetPresentationTimeStamp());
    const uint64_t ts = generatePts_ms() + static_cast<uint64_t>(mixer ? mixer->deltaTime() : 0);
    encodeFrame(buffer, ts);
  });
}

// Gives the largest centred rectangle of the picture with the target's aspect ratio, in the
// picture's own unrotated coordinates. A 1280x720 picture for a 360x640 target keeps 405x720 at x
// 437; with angle 1 the target counts as 640x360 and the whole picture is kept. Any size that is
// zero or negative gives an empty rectangle.
ZoRect ZoCCaptureAndEnc::CenterCrop(int64_t width, int64_t height, ZoSize target, int64_t angle) {
  int64_t W = static_cast<int64_t>(target.width);
  int64_t H = static_cast<int64_t>(target.height);
  if (angle == 1 || angle == 3) std::swap(W, H);
  if (W <= 0 || H <= 0 || width <= 0 || height <= 0) return ZoRect{};
  int64_t x = 0, y = 0, cropWidth = 0, cropHeight = 0;
  // Cross-multiplying compares the aspect ratios without fractions. The other branch handles
  // pictures narrower than the target: 640x480 for 1280x720 keeps 640x360 at y 60.
  if (width * H >= height * W) {
    cropWidth = height * W / H;
    cropHeight = height;
    x = width > cropWidth ? (width - cropWidth) / 2 : 0;
  } else {
    cropWidth = width;
    cropHeight = width * H / W;
    y = height > cropHeight ? (height - cropHeight) / 2 : 0;
  }
  return ZoRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(cropWidth),
                static_cast<double>(cropHeight)};
}

void ZoCCaptureAndEnc::processVideoFrame(const ZoSVFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  const ZoSize size = videoSize();
  platform::SampleBuffer* sample = frame.sampleBuffer;
  if (size.width == 0 || size.height == 0) {
    zeroSizeLogger_([](int64_t ticks) {
      ZOC_LOGE("custom video frame dropped: no video size yet, ticks: %lld", static_cast<long long>(ticks));
    });
  } else if (sample != nullptr && sample->GetImageBuffer()) {
    // The pre-process may take tens of milliseconds: the caller (the engine's
    // queue, or the thread holding the monitor) does not wait for it.
    if (auto held = sample->weak_from_this().lock()) HandOffToPreprocess(frame, std::move(held));
  }
  // The queue advances even when the frame was dropped above. The last picture stays as it came,
  // since here rotation travels as an angle with the frame.
  if (sampleBufferArray_.size() >= 2) {
    sampleBufferArray_.erase(sampleBufferArray_.begin());
    isLastSampleBuffer_ = false;
  } else if (sampleBufferArray_.size() == 1) {
    isLastSampleBuffer_ = true;
  }
}

void ZoCCaptureAndEnc::HandOffToPreprocess(const ZoSVFrame& frame, std::shared_ptr<platform::SampleBuffer> sample) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(preprocessHandOffMutex_);
    // Only the newest frame is worth the pre-process once the queue is free.
    if (pendingPreprocess_) ++droppedPreprocessFrames_;
    pendingPreprocess_ = PendingPreprocess{frame, std::move(sample)};
    pendingPreprocess_->frame.sampleBuffer = pendingPreprocess_->sample.get();
    // At most one task waits on the camera queue; a frame arriving meanwhile replaces the pending
    // one and is picked up by that same task.
    schedule = !preprocessHandOffScheduled_;
    preprocessHandOffScheduled_ = true;
  }
  if (schedule) RunOnCameraQueue([](ZoCCaptureAndEnc& self) { self.RunPreprocessHandOff(); });
}

void ZoCCaptureAndEnc::RunPreprocessHandOff() {
  std::optional<PendingPreprocess> pending;
  {
    std::lock_guard<std::mutex> lock(preprocessHandOffMutex_);
    pending.swap(pendingPreprocess_);
    // Cleared before the work begins, so a frame arriving during the pre-process schedules a task
    // of its own instead of being left behind.
    preprocessHandOffScheduled_ = false;
  }
  if (!pending) return;
  // The size may have changed since processVideoFrame checked it, so it is read and tested again.
  const ZoSize size = videoSize();
  if (size.width == 0 || size.height == 0) return;
  const ZoSVFrame& frame = pending->frame;
  platform::SampleBuffer* sample = pending->sample.get();
  auto g = std::make_shared<ZoSVFrame>();
  g->encodeSize = size;
  g->mirror = enableMirror_;
  g->sampleBuffer = sample;
  // A timestamp of 0 counts as none and is replaced by the stream's own clock.
  g->timeStamp = frame.timeStamp != 0 ? frame.timeStamp : generatePts_ms();
  // Angles count quarter turns, so 3 plus an output rotation of 2 wraps to 1. CenterCrop below
  // depends on this final value.
  g->angle = (frame.angle + outputRotation_) % 4;
  g->gravityAngel = (frame.gravityAngel + rotation_) % 4;
  g->frameIndex = frame.frameIndex;
  g->isCustomData = true;
  g->renderMirror = cameraCapturer_->renderMirrorMode() == 1 ? !enableMirror_ : enableMirror_.load();
  const auto& image = sample->GetImageBuffer();
  customCaptureLogger_([&frame, &image](int64_t ticks) {
    ZOC_LOGI("[VideoCapture] custom capture pts: %" PRIu64 ", width: %d, height: %d, ticks: %ld", frame.timeStamp,
             image->width(), image->height(), static_cast<long>(ticks));
  });
  g->cropRect = CenterCrop(image->width(), image->height(), size, g->angle);
  // The picture stays held (by `pending`) until the pre-processor is done
  // with it, or, when it queues the work, holds it itself.
  if (auto preprocessor = videoPreproccessor()) preprocessor->processFrame(g, EncodeOutputFormat());
}

}  // namespace zomirel::api
