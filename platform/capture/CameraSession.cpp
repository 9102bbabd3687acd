/*
 * Keeps one camera stream in step with the session's settings. A setter changes its field under
 * mutex_ and then calls Reconfigure, which reopens the stream through ReopenLocked, or only marks
 * the session dirty while a configuration block is open. Each reopen takes a new generation
 * number, and a frame is passed on only if its stream's number is still the live one. The handler,
 * its queue and the live number sit under handler_mutex_, which may be taken while mutex_ is held;
 * the frame callback takes handler_mutex_ alone, so it does not wait for a reopen in progress.
 */
#include "platform/capture/CameraSession.h"

#include <cerrno>

#include "platform/LogSink.h"
#include "platform/NotificationCenter.h"

namespace zomirel::platform::capture {

std::shared_ptr<CameraSession> CameraSession::Create() { return std::shared_ptr<CameraSession>(new CameraSession()); }

CameraSession::~CameraSession() {
  // Declared outside the block so that the stream is destroyed after mutex_ is released.
  // StartRunning, StopRunning and Reconfigure use the same pattern.
  std::unique_ptr<CameraStream> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old = std::move(stream_);
  }
}

void CameraSession::BeginConfiguration() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++configuring_;
}

void CameraSession::CommitConfiguration() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Blocks nest: after two begins, the first commit brings the count to 1 and returns, and the
    // second brings it to 0 and applies the changes. A commit without a begin leaves the count at
    // 0.
    if (configuring_ > 0) --configuring_;
    if (configuring_ > 0 || !dirty_) return;
  }
  Reconfigure();
}

bool CameraSession::CanAddInput(const std::shared_ptr<CameraDevice>& device) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return device && !input_ && device->isConnected() && device->authorizationStatus() == kCameraAuthorizationAuthorized;
}

bool CameraSession::AddInput(const std::shared_ptr<CameraDevice>& device) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a null device or a taken slot is refused here; connection and authorization are looked
    // at in CanAddInput. The true returned below means the input was set, not that a stream
    // opened.
    if (!device || input_) return false;
    input_ = device;
  }
  Reconfigure();
  return true;
}

void CameraSession::RemoveInput() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!input_) return;
    input_.reset();
  }
  Reconfigure();
}

std::shared_ptr<CameraDevice> CameraSession::input() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return input_;
}

bool CameraSession::CanSetPreset(const std::string& preset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (input_) return input_->supportsPreset(preset);
  return preset == kPreset640x480 || preset == kPreset960x540 || preset == kPreset1280x720 || preset == kPresetHigh;
}

void CameraSession::SetPreset(const std::string& preset) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (preset_ == preset) return;
    preset_ = preset;
  }
  Reconfigure();
}

std::string CameraSession::preset() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return preset_;
}

void CameraSession::SetFrameRate(int fps) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fps_ == fps) return;
    fps_ = fps;
  }
  Reconfigure();
}

int CameraSession::frameRate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fps_;
}

void CameraSession::SetSampleBufferHandler(std::shared_ptr<DispatchQueue> queue, Handler handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  queue_ = std::move(queue);
  handler_ = std::move(handler);
}

bool CameraSession::StartRunning(int* error) {
  std::unique_ptr<CameraStream> old;
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A session already running answers true and leaves *error unwritten.
    if (running_) return true;
    running_ = true;
    int failure = 0;
    old = ReopenLocked(&failure);
    ok = stream_ != nullptr;
    if (!ok) running_ = false;
    if (error) *error = failure;
  }
  return ok;
}

void CameraSession::StopRunning() {
  std::unique_ptr<CameraStream> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
    old = std::move(stream_);
    ++generation_;
  }
  std::lock_guard<std::mutex> lock(handler_mutex_);
  // Generations are counted up before use, so the first stream has number 1 and 0 matches none.
  // Frames already queued for the handler still run.
  live_generation_ = 0;
}

bool CameraSession::IsRunning() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

void CameraSession::Reconfigure() {
  std::unique_ptr<CameraStream> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (configuring_ > 0) {
      dirty_ = true;
      return;
    }
    dirty_ = false;
    if (!running_) return;
    old = ReopenLocked(nullptr);
  }
}

// Call with mutex_ held. Without an input or a usable size the old stream is handed back for the
// caller to destroy; otherwise it is closed here and null is returned.
std::unique_ptr<CameraStream> CameraSession::ReopenLocked(int* error) {
  std::unique_ptr<CameraStream> old = std::move(stream_);
  const uint64_t generation = ++generation_;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    // Published before Open, so frames of the old stream are refused from here on and the new
    // stream's first frame is accepted even if it arrives before Open returns.
    live_generation_ = generation;
  }
  CameraSize size;
  if (!input_) {
    if (error) *error = -ENODEV;
    return old;
  }
  // A preset the device has no size for falls back to the high preset; the open fails only when
  // that has no size either.
  if (!input_->sizeForPreset(preset_, &size) && !input_->sizeForPreset(kPresetHigh, &size)) {
    PLATFORM_LOGE("camera %s offers no size", input_->uniqueID().c_str());
    if (error) *error = -EINVAL;
    return old;
  }
  // The old stream lets the device go before the new one opens it.
  old.reset();
  // A weak reference, since the session owns the stream and a strong one in its callback would
  // keep both alive.
  std::weak_ptr<CameraSession> weak = weak_from_this();
  const std::string unique_id = input_->uniqueID();
  stream_ = input_->Open(
      size, fps_,
      [weak, generation](std::shared_ptr<SampleBuffer> buffer) {
        std::shared_ptr<CameraSession> self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->handler_mutex_);
        if (self->live_generation_ != generation || !self->queue_ || !self->handler_) return;
        self->queue_->Async([handler = self->handler_, buffer = std::move(buffer)] { handler(buffer); });
      },
      [unique_id] {
        Notification notification;
        notification.name = kCameraWasDisconnectedNotification;
        notification.object = unique_id;
        NotificationCenter::Default().Post(notification);
      },
      error);
  return nullptr;
}

}  // namespace zomirel::platform::capture
