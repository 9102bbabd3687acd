/*
 * Makes one attempt at a frame per timer tick: start resets the clock and the tick count and arms
 * the timer, and a tick checks the window, takes its picture, updates the pause state, fits the
 * picture and delivers it. A step that yields nothing ends the tick but not the timer, so the next
 * tick tries afresh. Timer and counters belong to the work queue, which start and stop enter
 * synchronously.
 */
#include "capturer/capturer/src/ZoCWindowCapturer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/capture/CaptureImage.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel {

// The constructor is not public, so make_shared can't reach it. Ownership by a shared_ptr is
// needed anyway: weak_from_this in startTimer is empty without it.
std::shared_ptr<ZoCWindowCapturer> ZoCWindowCapturer::Create(std::shared_ptr<platform::DispatchQueue> work_queue) {
  return std::shared_ptr<ZoCWindowCapturer>(new ZoCWindowCapturer(std::move(work_queue)));
}

ZoCWindowCapturer::ZoCWindowCapturer(std::shared_ptr<platform::DispatchQueue> work_queue)
    : ZoCScreenCapturerBase(std::move(work_queue)) {
  setMaxFPS(30);
  setVideoSize(ZoSize{1280, 720});
}

ZoCWindowCapturer::~ZoCWindowCapturer() {
  if (timer_) timer_->Cancel();
}

void ZoCWindowCapturer::start() {
  ZoCaptureOnlineLog(this, "start window");
  if (!workQueue()) return;
  workQueue()->Sync([this] {
    // A running capturer keeps its clock and numbering on a second start.
    if (timer_) return;
    startTime_ = zof_gettickcount();
    frameIndex_ = 0;
    isPausing_ = false;
    captureLogger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
    startTimer();
  });
}

void ZoCWindowCapturer::stop() {
  ZoCaptureOnlineLog(this, "stop window");
  if (workQueue()) workQueue()->Sync([this] { stopTimer(); });
}

void ZoCWindowCapturer::startTimer() {
  // No rate, no timer: 1/0 s is no interval.
  const uint32_t fps = maxFPS();
  if (fps == 0) return;
  timer_ = platform::DispatchTimer::Create(workQueue());
  // Whole nanoseconds: 30 frames per second give 33,333,333. The interval is worked out just here,
  // so a new rate set while running alters it only after a stop and a start.
  const int64_t interval = 1000000000LL / fps;
  // The timer belongs to this object; a strong pointer in its handler would be a cycle that keeps
  // both alive.
  std::weak_ptr<ZoCWindowCapturer> weak = weak_from_this();
  timer_->StartNanos(0, interval, interval, [weak] {
    if (std::shared_ptr<ZoCWindowCapturer> self = weak.lock()) self->onCaptureTimer();
  });
}

void ZoCWindowCapturer::stopTimer() {
  if (!timer_) return;
  timer_->Cancel();
  timer_.reset();
}

// Asked on every tick, so one question on the window's id rather than the
// whole window list; a window that is unmapped still exists (and pauses).
bool ZoCWindowCapturer::isWindowCapturable() {
  return platform::capture::XWindowServer::WindowExists(static_cast<uint64_t>(displayID()));
}

std::shared_ptr<platform::PixelBuffer> ZoCWindowCapturer::getCapturedImage() {
  return platform::capture::XWindowServer::ImageOfWindow(static_cast<uint64_t>(displayID()));
}

void ZoCWindowCapturer::onCaptureTimer() {
  // Counted before the checks, so a tick without a picture leaves a gap in the frame numbers.
  ++frameIndex_;
  std::shared_ptr<ZoIMediaCapturerDelegate> target = delegate();
  // A missing window is reported on every tick that finds it missing; the timer is not cancelled
  // here and runs until stop.
  if (!isWindowCapturable()) {
    if (target) target->capturerDidStopCapture(this);
    return;
  }
  if (!target) return;
  std::shared_ptr<platform::PixelBuffer> image = getCapturedImage();
  updatePauseStateWithImage(image != nullptr);
  if (!image) return;
  std::shared_ptr<platform::SampleBuffer> buffer = sampleBufferFromCGImage(image);
  image.reset();
  if (!buffer) {
    ZOC_LOGE("WindowID: %d failed to generate sampleBuffer", static_cast<int>(displayID()));
    return;
  }
  const ZoSVFrame frame = genVFrame(buffer.get(), 0);
  if (captureLogger_) {
    captureLogger_([&frame](int64_t count) {
      ZOC_LOGI("[VideoCapture] screen capture frameIndex: %ld, tick: %ld", static_cast<long>(frame.frameIndex),
               static_cast<long>(count));
    });
  }
  ++captureFrameCount_;
  double rate = 0;
  if (rate_.Close(zof_gettickcount(), captureFrameCount_, &rate)) publishRate(rate);
  // start does not reset captureFrameCount_, so this goes out once in the capturer's life, ahead
  // of the first frame.
  if (captureFrameCount_ == 1) sendCaptureEvent(1003);
  target->capturerDidCaptureFrame(this, frame);
}

// Tells the delegate of changes only, so a long pause gives one notice.
void ZoCWindowCapturer::updatePauseStateWithImage(bool has_image) {
  std::shared_ptr<ZoIMediaCapturerDelegate> target = delegate();
  if (has_image && isPausing_) {
    isPausing_ = false;
    if (target) target->capturerDidResumeCapture(this);
  } else if (!has_image && !isPausing_) {
    isPausing_ = true;
    if (target) target->capturerDidPauseCapture(this);
  }
}

std::shared_ptr<platform::PixelBuffer> ZoCWindowCapturer::newPixelBufferFromCGImage(
    const std::shared_ptr<platform::PixelBuffer>& image, ZoRect crop, ZoSize size) {
  // Written as negated comparisons so that NaN fails too.
  if (!image || !(size.width >= FLT_MIN) || !(size.height >= FLT_MIN)) return nullptr;
  const double iw = image->width();
  const double ih = image->height();
  std::shared_ptr<platform::PixelBuffer> source = image;
  platform::capture::CaptureRect rect{0, 0, image->width(), image->height()};
  if (crop.width > 0 && crop.height > 0) {
    const double left = std::max(crop.x, 0.0);
    const double top = std::max(crop.y, 0.0);
    const double right = std::min(crop.x + crop.width, iw);
    const double bottom = std::min(crop.y + crop.height, ih);
    if (right > left && bottom > top) {
      // Rounded outwards to whole pixels: 10.4 to 30.4 becomes 10 to 31, 21 wide.
      rect = {static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
              static_cast<int>(std::ceil(right) - std::floor(left)),
              static_cast<int>(std::ceil(bottom) - std::floor(top))};
    } else {
      source.reset();
    }
  }
  if (!source) {
    // Nothing of the picture inside the crop: black of the target size.
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    if (w <= 0 || h <= 0) return nullptr;
    source = platform::PixelBuffer::Create(w, h, platform::kPixelFormat_32BGRA);
    if (!source) return nullptr;
    source->Lock(0);
    for (int row = 0; row < h; ++row) {
      // Rows are found by the buffer's stride, which may exceed w * 4.
      uint32_t* line = reinterpret_cast<uint32_t*>(source->BaseAddressOfPlane(0) + row * source->BytesPerRowOfPlane(0));
      std::fill(line, line + w, 0xFF000000u);
    }
    source->Unlock(0);
    rect = {0, 0, w, h};
  }
  if (!(rect.width >= FLT_MIN) || !(rect.height >= FLT_MIN)) return nullptr;
  // The smaller ratio keeps both sides inside: 1440 x 900 into 1280 x 720 takes min(0.889, 0.8) =
  // 0.8 and gives 1152 x 720. Truncation can reach 0, as for 1000 x 1 into 100 x 100, where the
  // height comes to 0.1; that yields null.
  const double k = std::min(size.width / rect.width, size.height / rect.height);
  const int out_w = static_cast<int>(rect.width * k);
  const int out_h = static_cast<int>(rect.height * k);
  if (out_w <= 0 || out_h <= 0) return nullptr;
  return platform::capture::CutAndScaleBGRA(*source, rect, out_w, out_h);
}

std::shared_ptr<platform::SampleBuffer> ZoCWindowCapturer::sampleBufferFromCGImage(
    const std::shared_ptr<platform::PixelBuffer>& image) {
  std::shared_ptr<platform::PixelBuffer> pixels = newPixelBufferFromCGImage(image, cropRect(), videoSize());
  if (!pixels) return nullptr;
  platform::SampleTimingInfo timing;
  // Invalid for a rate of 0, rather than a duration of 1/0 s.
  timing.duration = platform::MediaTime::Make(1, static_cast<int32_t>(maxFPS()));
  // Timescale 1000: milliseconds since start.
  timing.presentation_time = platform::MediaTime::Make(static_cast<int64_t>(zof_gettickcount() - startTime_), 1000);
  return platform::SampleBuffer::CreateForImageBuffer(std::move(pixels), timing);
}

ZoSVFrame ZoCWindowCapturer::genVFrame(platform::SampleBuffer* buffer, int64_t /*gravity*/) {
  ZoSVFrame frame;
  frame.sampleBuffer = buffer;
  frame.frameIndex = static_cast<int64_t>(frameIndex_);
  const ZoSize size = videoSize();
  frame.encodeSize = size;
  frame.mirror = false;
  frame.timeStamp = buffer ? ZoCaptureTimeMs(buffer->GetPresentationTimeStamp()) : 0;
  frame.angle = 0;
  frame.renderRotation = 0;
  // Window pictures are upright whatever the caller's gravity.
  frame.gravityAngel = 0;
  const platform::PixelBuffer* image = buffer ? buffer->GetImageBuffer().get() : nullptr;
  const double w = image ? image->width() : 0;
  const double h = image ? image->height() : 0;
  // Centred on the picture, so a negative origin means bars: 1152 wide in a target of 1280 gives x
  // = -64, 64 empty columns on each side.
  frame.cropRect = ZoRect{(w - size.width) / 2, (h - size.height) / 2, size.width, size.height};
  return frame;
}

}  // namespace zomirel
