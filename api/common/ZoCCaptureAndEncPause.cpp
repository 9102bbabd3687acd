// The frames that keep a stream alive without a running encoder: the
// background frame (the pause picture, or black, encoded once) repeated at
// the pause rate while paused, and the ready-made black frame every 100 ms
// while the black stream is wanted and no video is processed.
#include <algorithm>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCPusherUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

namespace {

// The next index of the GOP sequence that every main-stream frame shares.
uint64_t CaeNextGopIndex() {
  int64_t last = ZoCCaptureAndEnc::lastEncodedGopIndex();
  // Runs from 1 to 255 and then returns to 1: 0 gives 1, 254 gives 255, 255 gives 1.
  int64_t next = (last % 255) + 1;
  ZoCCaptureAndEnc::setLastEncodedGopIndex(next);
  return static_cast<uint64_t>(next);
}

std::shared_ptr<platform::DispatchQueue> CaeBackgroundSendQueue() { return platform::DispatchQueue::GetGlobalQueue(0); }

}  // namespace

void ZoCCaptureAndEnc::setHasCapture(bool value) {
  // The exchange makes the background frame get rebuilt only on a real change, not on each
  // repeated call.
  if (hasCapture_.exchange(value) != value) updateBackgroundNal();
}

void ZoCCaptureAndEnc::setPauseImage(std::shared_ptr<platform::Image> image) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    changed = pauseImage_ != image;
    pauseImage_ = std::move(image);
  }
  // Called after the lock is released, because updateBackgroundNal takes pauseMutex_ itself and
  // that mutex is not recursive.
  if (changed) updateBackgroundNal();
}

bool ZoCCaptureAndEnc::isBlackStreamAvailable() const {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  return pauseImage_ != nullptr || enableBlackStreamNal_;
}

std::shared_ptr<ZoSNALPacket> ZoCCaptureAndEnc::backgroundNAL() const {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  return backgroundNAL_;
}

// Copies the settings now and encodes on the background queue, so callers do not wait for it.
// Without a video size nothing happens and the previous frame stays.
void ZoCCaptureAndEnc::updateBackgroundNal() {
  const ZoSize size = videoSize();
  if (size.width == 0 || size.height == 0) return;
  const bool capture = hasCapture_;
  const bool camera = enableCameraCapture_;
  const bool annexB = isAnnexB_;
  std::shared_ptr<platform::Image> image;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    image = pauseImage_;
  }
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  CaeBackgroundSendQueue()->Async([weak, size, capture, camera, annexB, image] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<ZoSNALPacket> nal;
    if (capture) {
      ZoCPusherUtil::Image picture;
      // The pause picture comes first, even for a camera stream; black is used only when there is
      // neither a picture nor a camera.
      if (image) {
        picture = ZoCPusherUtil::decodeImg(image, static_cast<int64_t>(size.width), static_cast<int64_t>(size.height));
      } else if (!camera) {
        picture = ZoCPusherUtil::createImageWithColor(ZoColor{0, 0, 0, 1}, size);
      }
      // A camera stream has no background frame of its own.
      if (picture) nal = ZoCPusherUtil::encodeUIImage(picture, size, annexB);
      if (nal) nal->streamType = kMainStream;
    }
    std::lock_guard<std::mutex> lock(self->pauseMutex_);
    // Also stored when null, which removes the old background frame once capture has ended or
    // nothing could be encoded.
    self->backgroundNAL_ = std::move(nal);
  });
}

void ZoCCaptureAndEnc::startBackgroundSend() {
  auto timer = platform::DispatchTimer::Create(CaeBackgroundSendQueue());
  std::shared_ptr<platform::DispatchTimer> previous;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    // Swapping under the lock leaves a single current timer even if this is called twice; the one
    // it replaces is cancelled outside the lock.
    previous = std::exchange(backgroundTimer_, timer);
  }
  if (previous) previous->Cancel();
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  // At 15 frames per second this is 66,666,666 ns. The lower bound of 1 prevents a division by
  // zero.
  const int64_t intervalNs = 1000000000LL / std::max<int64_t>(pauseFPS_, 1);
  // The object owns the timer, so the callback holds it weakly; a strong reference would keep both
  // alive. The delay of 0 sends the first frame without waiting an interval.
  timer->StartNanos(0, intervalNs, 0, [weak] {
    if (auto self = weak.lock()) self->sendBackgroundNAL();
  });
}

void ZoCCaptureAndEnc::stopBackgroundSend() {
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    timer = std::move(backgroundTimer_);
  }
  if (timer) timer->Cancel();
}

bool ZoCCaptureAndEnc::isBackgroundSending() const {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  return backgroundTimer_ != nullptr;
}

void ZoCCaptureAndEnc::sendBackgroundNAL() {
  // pauseTime_ is in seconds and the tick count in milliseconds, so a limit of 180 is passed after
  // 180000 ticks.
  if (zof_gettickcount() - pauseTS_ > static_cast<uint64_t>(pauseTime_) * 1000) {
    ZOC_LOGI("pause longer than %lld s, the stream stops", static_cast<long long>(pauseTime_.load()));
    stopCameraCapture();
    stopCustomCapture();
    stop();
    stopBackgroundSend();
  }
  std::shared_ptr<ZoSNALPacket> nal = backgroundNAL();
  if (!nal) return;
  const uint64_t now = generatePts_ms();
  // The pause rate is reported at most about once a second, however often the timer fires.
  if (now > lastFPSTickMS_ + 1000) {
    setStatusValue(int64_t{pauseFPS_}, kStatusPauseFps, static_cast<uint16_t>(streamType_.load()));
    lastFPSTickMS_ = now;
  }
  // The stamps go on a copy because backgroundNAL_ is the template for each later tick.
  std::shared_ptr<ZoSNALPacket> frame = nal->copy();
  frame->gopIndex = CaeNextGopIndex();
  frame->dts = now;
  frame->pts = now + 1;
  onEncNAL(frame);
}

void ZoCCaptureAndEnc::startBlackStreamNalSend() {
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    // An existing timer means the stream is already running, so a second call sends no extra
    // frame.
    if (blackStreamNalTimer_) return;
    timer = platform::DispatchTimer::Create(platform::DispatchQueue::GetGlobalQueue(0));
    blackStreamNalTimer_ = timer;
  }
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  // The first frame goes at once, here; the timer brings the following ones.
  timer->Start(kBlackFrameIntervalMs, kBlackFrameIntervalMs, 0, [weak] {
    if (auto self = weak.lock()) self->sendBlackStreamNAL();
  });
  sendBlackStreamNAL();
}

void ZoCCaptureAndEnc::stopBlackStreamNalSend() {
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    timer = std::move(blackStreamNalTimer_);
  }
  if (timer) timer->Cancel();
}

bool ZoCCaptureAndEnc::isBlackStreamSending() const {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  return blackStreamNalTimer_ != nullptr;
}

void ZoCCaptureAndEnc::sendBlackStreamNAL() {
  auto nal = std::make_shared<ZoSNALPacket>();
  const uint64_t now = generatePts_ms();
  // A fresh GOP index together with frame index 0 makes each black frame the start of its own GOP.
  nal->gopIndex = CaeNextGopIndex();
  nal->dts = now;
  nal->pts = now + 1;
  nal->streamType = kMainStream;
  nal->gopFrameIndex = 0;
  nal->nalType = 0;
  nal->nalData = ZoCPusherUtil::getBlackStreamBlackNalData(isAnnexB_);
  onEncNAL(nal);
}

void ZoCCaptureAndEnc::setPauseFPS(int64_t fps) {
  if (fps == pauseFPS_) return;
  pauseFPS_ = std::clamp(fps, kMinPauseFps, kMaxPauseFps);
  // A running timer keeps the interval it was started with, so it must be restarted to pick up the
  // new rate.
  if (isBackgroundSending()) {
    stopBackgroundSend();
    startBackgroundSend();
  }
  if (isBlackStreamSending()) {
    stopBlackStreamNalSend();
    startBlackStreamNalSend();
  }
}

void ZoCCaptureAndEnc::setEnableBlackStreamNal(bool enable) {
  if (enableBlackStreamNal_.exchange(enable) == enable) return;
  // While video is being processed, enabling only records the wish; the stop in the other branch
  // does nothing if no timer exists.
  if (enable && !isVideoProcessing()) {
    startBlackStreamNalSend();
  } else {
    stopBlackStreamNalSend();
  }
}

}  // namespace zomirel::api
