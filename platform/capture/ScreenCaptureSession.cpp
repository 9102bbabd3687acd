/*
 * Reads the screen on a timer and passes the pictures on as timed sample buffers. The timer fires
 * Tick on a serial queue of the session's own; Tick copies the settings under mutex_, then grabs,
 * converts and hands the buffer to the handler's queue without holding the lock. Schedule sets the
 * timer's pace and does nothing unless running_ is already set. Stopping clears running_, cancels
 * the timer and then waits for the grab queue to drain.
 */
#include "platform/capture/ScreenCaptureSession.h"

#include <cmath>

#include "platform/Clock.h"
#include "platform/LogSink.h"
#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel::platform::capture {

namespace {

constexpr int kMaxScreenFramesInFlight = 2;

}  // namespace

std::shared_ptr<ScreenCaptureSession> ScreenCaptureSession::Create() {
  return std::shared_ptr<ScreenCaptureSession>(new ScreenCaptureSession());
}

ScreenCaptureSession::~ScreenCaptureSession() { StopRunning(); }

void ScreenCaptureSession::SetInput(const ScreenInput& input) {
  bool reschedule;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the rate is built into the timer. The other fields are picked up by the next Tick,
    // which copies input_ afresh.
    reschedule = running_ && input.min_frame_duration_fps != input_.min_frame_duration_fps;
    input_ = input;
  }
  if (reschedule) Schedule();
}

ScreenInput ScreenCaptureSession::input() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_;
}

void ScreenCaptureSession::SetSampleBufferHandler(std::shared_ptr<DispatchQueue> queue, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = std::move(queue);
  handler_ = std::move(handler);
}

bool ScreenCaptureSession::StartRunning() {
  if (!XDisplayConnection::Shared()) {
    PLATFORM_LOGE("screen capture cannot start: no X display");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return true;
    // The queue and timer are made once and kept over a stop, so a later start uses them again.
    if (!grab_queue_) grab_queue_ = DispatchQueue::CreateSerial("ScreenCaptureSession");
    if (!grab_queue_) return false;
    if (!timer_) timer_ = DispatchTimer::Create(grab_queue_);
    running_ = true;
  }
  Schedule();
  return true;
}

void ScreenCaptureSession::Schedule() {
  std::shared_ptr<DispatchTimer> timer;
  int fps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    timer = timer_;
    fps = input_.min_frame_duration_fps > 0 ? input_.min_frame_duration_fps : kDefaultScreenFps;
  }
  std::weak_ptr<ScreenCaptureSession> weak = weak_from_this();
  // The period is whole nanoseconds: 30 fps gives 33333333. The weak reference keeps the timer,
  // which the session owns, from keeping the session alive.
  timer->StartNanos(0, 1000000000LL / fps, 0, [weak] {
    if (std::shared_ptr<ScreenCaptureSession> self = weak.lock()) self->Tick();
  });
}

void ScreenCaptureSession::StopRunning() {
  std::shared_ptr<DispatchTimer> timer;
  std::shared_ptr<DispatchQueue> grab_queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    // Copied out so that the wait below happens without mutex_; Tick takes that mutex on the grab
    // queue, and waiting with it held would deadlock.
    timer = timer_;
    grab_queue = grab_queue_;
  }
  timer->Cancel();
  // A grab under way finishes before this returns.
  grab_queue->Sync([] {});
}

bool ScreenCaptureSession::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::shared_ptr<PixelBuffer> ScreenCaptureSession::Grab(const ScreenInput& input) {
  CaptureRect display;
  if (!XWindowServer::DisplayBounds(input.display_id, &display)) return nullptr;
  CaptureRect region = display;
  if (!input.crop.IsEmpty()) {
    // Bottom-left points of the display to top-left pixels of the root.
    const int left = std::max(0, input.crop.x);
    const int bottom = std::max(0, input.crop.y);
    const int right = std::min(display.width, input.crop.x + input.crop.width);
    const int top = std::min(display.height, input.crop.y + input.crop.height);
    if (right <= left || top <= bottom) return nullptr;
    // On a 1920x1080 display at the root's origin, a crop at (100, 50) of 800x600 has its top edge
    // at 650 from the bottom, so the region starts at y = 1080 - 650 = 430. Parts outside the
    // display were clipped above, and a crop wholly outside gives null.
    region = {display.x + left, display.y + display.height - top, right - left, top - bottom};
  }
  std::shared_ptr<PixelBuffer> picture = XWindowServer::ImageOfScreen(region, input.captures_cursor);
  if (!picture) return nullptr;
  const double k = input.scale_factor > 0 ? input.scale_factor : 1.0;
  // Sizes are rounded to the nearest pixel. A scale small enough to round a side to 0 makes
  // CutAndScaleBGRA answer null.
  const int width = static_cast<int>(std::lround(picture->width() * k));
  const int height = static_cast<int>(std::lround(picture->height() * k));
  if (width == picture->width() && height == picture->height()) return picture;
  return CutAndScaleBGRA(*picture, {0, 0, picture->width(), picture->height()}, width, height);
}

void ScreenCaptureSession::Tick() {
  ScreenInput input;
  std::shared_ptr<DispatchQueue> queue;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    input = input_;
    queue = queue_;
    handler = handler_;
  }
  std::shared_ptr<PixelBuffer> picture = Grab(input);
  if (!picture) {
    // Once, then at every power of two, so a display that stays away is
    // still seen in the log without filling it.
    const uint64_t n = ++unknown_display_reports_;
    if ((n & (n - 1)) == 0) {
      PLATFORM_LOGE("screen capture: display %lld cannot be read (%llu times)",
                    static_cast<long long>(input.display_id), static_cast<unsigned long long>(n));
    }
    return;
  }
  // Checked after the grab, so an unreadable display is reported even with no handler set. Only
  // Tick raises the count, so it cannot grow between this test and the add below.
  if (!queue || !handler || in_flight_->load() >= kMaxScreenFramesInFlight) return;
  std::shared_ptr<PixelBuffer> nv12 = ConvertBGRAToNV12(*picture);
  if (!nv12) return;
  SampleTimingInfo timing;
  timing.presentation_time = MediaTime::Make(MonotonicNanos(), 1000000000);
  const int fps = input.min_frame_duration_fps > 0 ? input.min_frame_duration_fps : kDefaultScreenFps;
  // The nominal length of a frame at the chosen rate, not the measured gap between two grabs.
  timing.duration = MediaTime::Make(1, fps);
  std::shared_ptr<SampleBuffer> buffer = SampleBuffer::CreateForImageBuffer(std::move(nv12), timing);
  in_flight_->fetch_add(1);
  // The block shares ownership of the counter, so it can count down after the session is gone. The
  // count falls once the handler returns, so a frame still being handled takes up one of the two
  // places.
  queue->Async([handler = std::move(handler), buffer = std::move(buffer), in_flight = in_flight_] {
    handler(buffer);
    in_flight->fetch_sub(1);
  });
}

}  // namespace zomirel::platform::capture
