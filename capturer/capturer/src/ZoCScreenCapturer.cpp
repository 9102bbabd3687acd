/*
 * Runs a screen capture session for one display and passes its pictures to the delegate. The first
 * start creates the session from the settings held in the base class; setters store a value there
 * first and then push it into a session that already exists. A picture arrives on
 * captureDelegateQueue_, crosses to the work queue, and is counted, wrapped into a frame and
 * delivered there. session_mutex_ guards the session pointer and the changes to its input.
 */
#include "capturer/capturer/src/ZoCScreenCapturer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel {

std::shared_ptr<ZoCScreenCapturer> ZoCScreenCapturer::Create(std::shared_ptr<platform::DispatchQueue> work_queue) {
  return std::shared_ptr<ZoCScreenCapturer>(new ZoCScreenCapturer(std::move(work_queue)));
}

ZoCScreenCapturer::ZoCScreenCapturer(std::shared_ptr<platform::DispatchQueue> work_queue)
    : ZoCScreenCapturerBase(std::move(work_queue)) {
  captureDelegateQueue_ = platform::DispatchQueue::CreateSerial("com.zoc.screenDelegateQueue");
  zeroSizeLogger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
}

ZoCScreenCapturer::~ZoCScreenCapturer() {
  std::shared_ptr<platform::capture::ScreenCaptureSession> session;
  {
    // The session is moved out under the lock and shut down after its release, so the mutex is not
    // held across those calls.
    std::lock_guard<std::mutex> lock(session_mutex_);
    session = std::move(captureSession_);
  }
  if (session) {
    session->SetSampleBufferHandler(nullptr, nullptr);
    session->StopRunning();
  }
  // Drops what waits there and lets a running hand-off finish while the
  // members it reads are still here.
  captureDelegateQueue_.reset();
}

void ZoCScreenCapturer::start() {
  ZoCaptureOnlineLog(this, "start screen");
  if (workQueue()) {
    // The logger is replaced on the work queue because processCapturedFrame uses it there; a new
    // block starts the throttling afresh.
    workQueue()->Async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->captureLogger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
    });
  }
  std::shared_ptr<platform::capture::ScreenCaptureSession> session;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    if (!captureSession_) setupCaptureSession();
    session = captureSession_;
  }
  if (!session->IsRunning() && !session->StartRunning()) {
    ZOC_LOGE("VideoCapture[%p]: screen capture failed to start: no X display", static_cast<void*>(this));
  }
}

void ZoCScreenCapturer::stop() {
  ZoCaptureOnlineLog(this, "stop screen");
  std::lock_guard<std::mutex> lock(session_mutex_);
  // The session is kept, so a later start reuses it with its handler and current input.
  if (captureSession_ && captureSession_->IsRunning()) captureSession_->StopRunning();
}

// Runs with session_mutex_ already held by start. It therefore sets the input directly:
// reconfigureInput would lock the same non-recursive mutex again.
void ZoCScreenCapturer::setupCaptureSession() {
  captureSession_ = platform::capture::ScreenCaptureSession::Create();
  platform::capture::ScreenInput input;
  input.display_id = displayID();
  setupInput(&input);
  captureSession_->SetInput(input);
  // The capturer owns the session and the session holds the handler, so a strong pointer here
  // would form a cycle and the destructor would not run.
  std::weak_ptr<ZoCScreenCapturer> weak = weak_from_this();
  captureSession_->SetSampleBufferHandler(
      captureDelegateQueue_, [weak](const std::shared_ptr<platform::SampleBuffer>& buffer) {
        std::shared_ptr<ZoCScreenCapturer> self = weak.lock();
        if (!self || !self->workQueue()) return;
        // Sync waits for the frame to be processed, which makes capturing by reference valid and
        // holds back the next hand-off. Code on the work queue must not wait for
        // captureDelegateQueue_, or both would block.
        self->workQueue()->Sync([&self, &buffer] { self->processCapturedFrame(buffer); });
      });
}

void ZoCScreenCapturer::setupInput(platform::capture::ScreenInput* input) {
  input->captures_cursor = capturesCursor();
  input->captures_mouse_clicks = capturesMouseClicks();
  // No rate of its own for 0: 1/0 s is no frame duration.
  input->min_frame_duration_fps = static_cast<int>(maxFPS());
  const ZoRect crop = cropRect();
  if (crop.width > 0 && crop.height > 0) updateVideoInput(input);
}

void ZoCScreenCapturer::updateVideoInput(platform::capture::ScreenInput* input) {
  platform::capture::CaptureRect display;
  if (!platform::capture::XWindowServer::DisplayBounds(input->display_id, &display) || display.IsEmpty()) return;
  const ZoSize size = videoSize();
  // Without an encode size no scale can be derived, so the input keeps its previous crop and
  // scale.
  if (size.width <= 0 || size.height <= 0) return;
  const ZoRect crop = cropRect();
  // The crop within (0, 0, display size), in the input's bottom-left terms.
  const double left = std::max(crop.x, 0.0);
  // Crop coordinates count from the top and the input's from the bottom. On a 1920x1080 display,
  // crop (100, 50, 800, 600) has its bottom at 650, so the input gets y = 1080 - 650 = 430.
  const double top = std::max(crop.y, 0.0);
  const double right = std::min(crop.x + crop.width, static_cast<double>(display.width));
  const double bottom = std::min(crop.y + crop.height, static_cast<double>(display.height));
  platform::capture::CaptureRect r;
  if (crop.width > 0 && crop.height > 0 && right > left && bottom > top) {
    r = {static_cast<int>(std::lround(left)), static_cast<int>(std::lround(display.height - bottom)),
         static_cast<int>(std::lround(right - left)), static_cast<int>(std::lround(bottom - top))};
  }
  input->crop = r;
  const double sw = r.IsEmpty() ? display.width : r.width;
  const double sh = r.IsEmpty() ? display.height : r.height;
  // The smaller ratio wins, so the scaled picture fits inside the encode size: an 800x600 crop for
  // 400x400 gives 0.5 and 0.67, and 0.5 yields 400x300. An empty crop measures against the whole
  // display.
  input->scale_factor = size.width / sw > size.height / sh ? size.height / sh : size.width / sw;
}

// Changes a copy of the input and sets it back under one lock, so concurrent setters do not lose
// each other's values. With no session yet it does nothing, as setupCaptureSession reads the
// stored settings later. The callback runs under the mutex and must not call anything that locks
// it.
void ZoCScreenCapturer::reconfigureInput(const std::function<void(platform::capture::ScreenInput*)>& change) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (!captureSession_) return;
  platform::capture::ScreenInput input = captureSession_->input();
  change(&input);
  captureSession_->SetInput(input);
}

bool ZoCScreenCapturer::videoInput(platform::capture::ScreenInput* input) const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (!captureSession_) return false;
  *input = captureSession_->input();
  return true;
}

void ZoCScreenCapturer::setDisplayID(int64_t id) {
  ZoCScreenCapturerBase::setDisplayID(id);
  // The input is rebuilt from scratch because crop and scale depend on the size of the display.
  reconfigureInput([this, id](platform::capture::ScreenInput* input) {
    *input = platform::capture::ScreenInput{};
    input->display_id = id;
    setupInput(input);
  });
}

void ZoCScreenCapturer::setCropRect(ZoRect rect) {
  ZoCScreenCapturerBase::setCropRect(rect);
  reconfigureInput([this](platform::capture::ScreenInput* input) { updateVideoInput(input); });
}

void ZoCScreenCapturer::setVideoSize(ZoSize size) {
  ZoCScreenCapturerBase::setVideoSize(size);
  reconfigureInput([this](platform::capture::ScreenInput* input) { updateVideoInput(input); });
}

void ZoCScreenCapturer::setCapturesCursor(bool captures) {
  ZoCScreenCapturerBase::setCapturesCursor(captures);
  reconfigureInput([captures](platform::capture::ScreenInput* input) { input->captures_cursor = captures; });
}

void ZoCScreenCapturer::setCapturesMouseClicks(bool captures) {
  ZoCScreenCapturerBase::setCapturesMouseClicks(captures);
  reconfigureInput([captures](platform::capture::ScreenInput* input) { input->captures_mouse_clicks = captures; });
}

void ZoCScreenCapturer::setMaxFPS(uint32_t fps) {
  ZoCScreenCapturerBase::setMaxFPS(fps);
  reconfigureInput(
      [fps](platform::capture::ScreenInput* input) { input->min_frame_duration_fps = static_cast<int>(fps); });
}

void ZoCScreenCapturer::processCapturedFrame(const std::shared_ptr<platform::SampleBuffer>& buffer) {
  // Counting comes before the delegate check, so the rate and frame numbers advance even while
  // nobody receives frames.
  ++captureFrameCount_;
  double rate = 0;
  if (rate_.Close(zof_gettickcount(), captureFrameCount_, &rate)) publishRate(rate);
  // start does not reset the count, so a restart after the first frame does not send this event
  // again.
  if (captureFrameCount_ == 1) sendCaptureEvent(1003);
  std::shared_ptr<ZoIMediaCapturerDelegate> target = delegate();
  if (!target) return;
  const ZoSVFrame frame = genVFrame(buffer.get());
  if (captureLogger_) {
    captureLogger_([&frame](int64_t count) {
      ZOC_LOGI("[VideoCapture] screen capture frameIndex: %ld, ticks: %ld", static_cast<long>(frame.frameIndex),
               static_cast<long>(count));
    });
  }
  target->capturerDidCaptureFrame(this, frame);
}

ZoSVFrame ZoCScreenCapturer::genVFrame(platform::SampleBuffer* buffer) {
  ZoSVFrame frame;
  frame.sampleBuffer = buffer;
  frame.frameIndex = static_cast<int64_t>(captureFrameCount_);
  const ZoSize size = videoSize();
  frame.encodeSize = size;
  frame.timeStamp = buffer ? ZoCaptureTimeMs(buffer->GetPresentationTimeStamp()) : 0;
  const platform::PixelBuffer* image = buffer ? buffer->GetImageBuffer().get() : nullptr;
  const double w = image ? image->width() : 0;
  const double h = image ? image->height() : 0;
  if (size.width <= 0 || size.height <= 0) {
    // Nothing to fit the picture into: it goes whole.
    frame.cropRect = ZoRect{0, 0, w, h};
    if (zeroSizeLogger_) {
      zeroSizeLogger_([&size](int64_t count) {
        ZOC_LOGW("screen frame with encode size %.0fx%.0f: whole picture taken, ticks: %lld", size.width, size.height,
                 static_cast<long long>(count));
      });
    }
    return frame;
  }
  // The larger ratio makes the rectangle cover the whole picture in the encode size's proportions,
  // even past its edge: 1920x1080 for 640x480 gives 3 and 2.25, so the rectangle is 1920x1440.
  // Without an image it is empty.
  const double k = std::max(w / size.width, h / size.height);
  frame.cropRect = ZoRect{0, 0, size.width * k, size.height * k};
  return frame;
}

}  // namespace zomirel
