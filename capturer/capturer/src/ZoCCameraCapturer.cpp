/*
 * Runs a camera stream and passes its frames to a delegate together with crop, rotation and mirror
 * data. A frame goes from the session's handler on one serial queue to a second, the processing
 * queue, where it is counted, described and delivered. The setters for size, rotation and
 * mirroring post their values to that second queue, so a frame is described with values that do
 * not change halfway. Session changes are made under a recursive lock, because the methods that
 * make them call one another, while the current camera and the delegates have small mutexes of
 * their own. The session is built by the first start; resolution, frame rate and camera chosen
 * earlier are stored and applied then.
 */
#include "capturer/capturer/src/ZoCCameraCapturer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

// Tags every camera processing queue, so code already on one runs inline.
const char kCameraProcessingQueueKey = 0;

// Codes 0 to 3 share one preset, as do 5 and 6. An unknown code gives null, which setResolution
// reports as false.
const char* PresetForResolution(int64_t code) {
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
      return platform::capture::kPreset640x480;
    case 4:
      return platform::capture::kPreset960x540;
    case 5:
    case 6:
      return platform::capture::kPreset1280x720;
    case 7:
      return platform::capture::kPresetHigh;
    default:
      return nullptr;
  }
}

// Quarter turns of the picture by home orientation, for the front and the
// back camera.
int64_t BaseAngle(int64_t home_orientation, bool front) {
  // The result is 0 to 3 quarter turns. Front and back differ only for orientations 0 and 2, where
  // they are opposite: orientation 0 gives 1 for the front and 3 for the back. Any other
  // orientation value gives 3 for both.
  switch (home_orientation) {
    case 0:
      return front ? 1 : 3;
    case 1:
      return 0;
    case 2:
      return front ? 3 : 1;
    case 3:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

// The shared_ptr exists before init() runs. start() depends on shared ownership through
// weak_from_this(): with an empty weak pointer its completion would return without starting
// anything.
std::shared_ptr<ZoCCameraCapturer> ZoCCameraCapturer::Create() {
  std::shared_ptr<ZoCCameraCapturer> capturer(new ZoCCameraCapturer());
  capturer->init();
  return capturer;
}

ZoCCameraCapturer::ZoCCameraCapturer() = default;

void ZoCCameraCapturer::init() {
  cameraProcessingQueue_ = platform::DispatchQueue::CreateSerial("com.zoc.capturequeue");
  cameraDelegateQueue_ = platform::DispatchQueue::CreateSerial("com.zoc.captureDelegateQueue");
  if (cameraProcessingQueue_) {
    // The address of the key identifies the tag. The stored value is only tested for being
    // non-null, so the 1 carries no meaning.
    cameraProcessingQueue_->SetSpecific(&kCameraProcessingQueueKey, std::make_shared<int>(1));
  }
  setInputCamera(platform::capture::DefaultCameraDevice());
  // Made once per object, so its back-off carries on across restarts, whereas captureLogger_ is
  // made anew at each start.
  zeroSizeLogger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
  ZOC_LOGI("ZoCCameraCapturer init:%p", static_cast<void*>(this));
}

ZoCCameraCapturer::~ZoCCameraCapturer() {
  ZOC_LOGI("ZoCCameraCapture dealloc:%p", static_cast<void*>(this));
  // Nothing that runs later may find this object: the observer goes, the
  // stream stops, and then the queues, which drop what waits and let what
  // runs finish while every member is still there.
  if (disconnectObserver_ != 0) platform::NotificationCenter::Default().RemoveObserver(disconnectObserver_);
  if (captureSession_) {
    captureSession_->SetSampleBufferHandler(nullptr, nullptr);
    captureSession_->StopRunning();
  }
  // The delegate queue goes first because its handler posts to the processing queue; in the other
  // order a handler still running could reach for a queue that is gone.
  cameraDelegateQueue_.reset();
  cameraProcessingQueue_.reset();
  captureSession_.reset();
}

void ZoCCameraCapturer::initCameraCapture() {
  captureSession_ = platform::capture::CameraSession::Create();
  // init() may have found no camera, so the search is repeated when the session is built.
  if (!inputCamera_) setInputCamera(cameraWithPosition(position_));
  // The code equals the stored one, so this applies the preset without touching the frame
  // counters.
  setResolution(resolution_);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  captureSession_->BeginConfiguration();
  // A refused camera is not added, but the session and its handler are still built; start() then
  // reports the refusal through its own status check.
  if (inputCamera_ && inputCamera_->authorizationStatus() == platform::capture::kCameraAuthorizationDenied) {
    ZOC_LOGE("error getting video input device:%s", "Permission denied");
  } else if (inputCamera_) {
    captureSession_->AddInput(inputCamera_);
  }
  // The handlers hold no reference: the destructor stops them before this
  // object goes, so it never runs on the queues or threads they run on. The
  // buffer goes on to the processing queue without waiting there, so that an
  // owner working on that queue can never wait for a frame that waits for it;
  // frames beyond kMaxPendingFrames are dropped, as late frames are.
  captureSession_->SetSampleBufferHandler(cameraDelegateQueue_,
                                          [this](const std::shared_ptr<platform::SampleBuffer>& buffer) {
                                            // The test and the increment are separate steps. The
                                            // bound still holds because this handler runs on a
                                            // serial queue and the processing job only lowers the
                                            // count.
                                            if (pendingFrames_->load() >= kMaxPendingFrames) return;
                                            ++*pendingFrames_;
                                            // The count drops after processSampleBuffer returns,
                                            // so a frame in progress still takes one of the
                                            // kMaxPendingFrames places. The job has its own copy
                                            // of the counter's pointer.
                                            cameraProcessingQueue_->Async([this, buffer, pending = pendingFrames_] {
                                              processSampleBuffer(buffer);
                                              --*pending;
                                            });
                                          });
  captureSession_->CommitConfiguration();
  disconnectObserver_ = platform::NotificationCenter::Default().AddObserver(
      platform::capture::kCameraWasDisconnectedNotification,
      [this](const platform::Notification& notification) { handleDeviceWasDisconnected(notification); });
}

void ZoCCameraCapturer::start() {
  ZoCaptureOnlineLog(this, "start camera");
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // stop() keeps the session, so later starts reuse it, with its input, handler and disconnect
    // observer, and do not register them twice.
    if (!captureSession_) initCameraCapture();
  }
  // Both sizes stay 0 until the first counted frame fills them in processSampleBuffer.
  runZoCAsynchronouslyOnCameraProcessingQueue([this] {
    presetWidth_ = 0;
    presetHeight_ = 0;
  });
  std::weak_ptr<ZoCCameraCapturer> weak = weak_from_this();
  requestAccessForMediaType(inputCamera(), [weak](int64_t status) {
    std::shared_ptr<ZoCCameraCapturer> self = weak.lock();
    if (!self) return;
    // A status that is none of these three neither starts the stream nor sends an event.
    if (status == platform::capture::kCameraAuthorizationAuthorized) {
      self->startRunningCapture();
    } else if (status == platform::capture::kCameraAuthorizationRestricted ||
               status == platform::capture::kCameraAuthorizationDenied) {
      self->sendNotifyEvent(kZoCapturerEventPermissionDenied);
    }
  });
}

// The completion runs before this returns, on the caller's thread, so start() does the opening
// itself and may take as long as the device does.
void ZoCCameraCapturer::requestAccessForMediaType(const Device& device,
                                                  const std::function<void(int64_t status)>& completion) {
  // A missing device is not a refusal: starting then finds nothing to open.
  completion(device ? device->authorizationStatus() : platform::capture::kCameraAuthorizationAuthorized);
}

void ZoCCameraCapturer::startRunningCapture() {
  std::shared_ptr<platform::capture::CameraSession> session;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    session = captureSession_;
  }
  // A second start() on a running stream ends here, sending no event and leaving the counters
  // alone.
  if (!session || session->IsRunning()) return;
  ZoCaptureOnlineLog(this, std::string("start ") + (position_ == 2 ? "front" : "back") + " camera successfully");
  sendNotifyEvent(kZoCapturerEventCameraOpened);
  // Queued before the stream opens, so its first frame is counted as 1 and raises the first-frame
  // event. After StartRunning, the reset could land behind early frames and make that event fire
  // twice. Starting the rate window now keeps the idle time out of it.
  runZoCAsynchronouslyOnCameraProcessingQueue([this] {
    captureLogger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
    captureFrameCount_ = 0;
    rate_.lastCaptureFrameCount = 0;
    rate_.lastCalculateTS = zof_gettickcount();
  });
  if (frameRate_ > 0) setFrameRate(frameRate_);
  int error = 0;
  bool running;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    running = session->StartRunning(&error);
  }
  if (!running) {
    // The error is a negative errno value. Only a permission error becomes an event; other
    // failures are logged with the camera's id.
    if (error == -EACCES) {
      sendNotifyEvent(kZoCapturerEventPermissionDenied);
    } else {
      Device camera = inputCamera();
      ZOC_LOGE("camera %s could not be opened: %d", camera ? camera->uniqueID().c_str() : "(none)", error);
    }
  }
  // With the code unchanged this only retries the preset, and setSessionPreset returns early if
  // the session already has it.
  setResolution(resolution_);
}

void ZoCCameraCapturer::stop() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!captureSession_ || !captureSession_->IsRunning()) return;
  ZoCaptureOnlineLog(this, "stop camera");
  captureSession_->StopRunning();
  if (zoomScale_ != 1.0) zoomScale_ = 1.0;
}

bool ZoCCameraCapturer::isRunning() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return captureSession_ && captureSession_->IsRunning();
}

// Returns a copy under a mutex separate from lock_, so a reader need not wait while a control call
// holds lock_ to open the stream.
ZoCCameraCapturer::Device ZoCCameraCapturer::inputCamera() const {
  std::lock_guard<std::mutex> lock(camera_mutex_);
  return inputCamera_;
}

void ZoCCameraCapturer::setInputCamera(Device device) {
  std::lock_guard<std::mutex> lock(camera_mutex_);
  inputCamera_ = std::move(device);
}

ZoCCameraCapturer::Device ZoCCameraCapturer::cameraWithPosition(int64_t /*position*/) {
  return platform::capture::DefaultCameraDevice();
}

// The code is stored before the preset is tried and stays stored on failure. False means either an
// unknown code or a preset the camera or session refused.
bool ZoCCameraCapturer::setResolution(int64_t code) {
  const char* preset = PresetForResolution(code);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (code != resolution_) {
      // No new first-frame event follows a change of size. Queued before the
      // preset reopens the stream, so the new stream's frames count on from it.
      runZoCAsynchronouslyOnCameraProcessingQueue([this] {
        // The next frame raises the count to 2, so the test for 1 in processSampleBuffer fails and
        // genVFrame gives that frame index 1. The rate's own count moves along, since it must not
        // be ahead of the frame count.
        captureFrameCount_ = 1;
        rate_.lastCaptureFrameCount = 1;
      });
      resolution_ = code;
    }
  }
  return preset != nullptr && setSessionPreset(preset);
}

int64_t ZoCCameraCapturer::resolution() const { return resolution_; }

bool ZoCCameraCapturer::setSessionPreset(const std::string& preset) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // True also covers having nothing to do: without a camera or session the code is only
  // remembered, and initCameraCapture applies it later.
  if (!inputCamera_ || !captureSession_ || captureSession_->preset() == preset) return true;
  if (inputCamera_->supportsPreset(preset) && captureSession_->CanSetPreset(preset)) {
    captureSession_->BeginConfiguration();
    captureSession_->SetPreset(preset);
    captureSession_->CommitConfiguration();
    // The stored rate is sent again once the new preset is in place; a rate of 0 or less is
    // ignored further down.
    setFrameRate(frameRate_);
    return true;
  }
  ZOC_LOGE("preset:%s not support!", preset.c_str());
  return false;
}

void ZoCCameraCapturer::adjustPresetForDeviceIfNeeded(const Device& device) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!captureSession_ || !device) return;
  if (!device->supportsPreset(captureSession_->preset())) {
    // Only the session's preset falls back here. resolution_ keeps the requested code, which
    // setSelectedCamera tries next.
    captureSession_->SetPreset(platform::capture::kPresetHigh);
  }
}

void ZoCCameraCapturer::setFrameRate(int32_t fps) {
  // Stored even without a session, so that startRunningCapture can apply it when the stream is
  // opened.
  frameRate_ = fps;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!captureSession_) return;
  setFrameRateLocked(fps);
}

// The caller must hold lock_ and have checked that captureSession_ is set, as it is used here
// unchecked.
void ZoCCameraCapturer::setFrameRateLocked(int32_t fps) {
  // A rate of 0 would be a frame duration of 1/0 s: the device keeps its own.
  if (fps <= 0) return;
  // Supported or not, the stream parameters carry the rate; the driver takes
  // the nearest it offers.
  captureSession_->SetFrameRate(fps);
}

int32_t ZoCCameraCapturer::frameRate() const { return frameRate_; }

bool ZoCCameraCapturer::supportsVideoFrameRate(int64_t fps) const {
  Device camera = inputCamera();
  return camera && camera->supportsFrameRate(static_cast<double>(fps));
}

// A null device stops the stream and clears the camera, while a device without permission leaves
// the present camera in place. lock_ is taken in short stretches rather than throughout, so that
// events go out without it.
void ZoCCameraCapturer::setSelectedCamera(const Device& device) {
  std::shared_ptr<platform::capture::CameraSession> session;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (device == inputCamera_) return;
    session = captureSession_;
  }
  publishRate(0);
  if (!device) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (session) session->StopRunning();
    setInputCamera(nullptr);
    return;
  }
  if (device->authorizationStatus() == platform::capture::kCameraAuthorizationDenied) {
    ZOC_LOGE("error getting video input device:%s", "Permission denied");
    return;
  }
  // Before the first start there is nothing to reconfigure; initCameraCapture will add the camera
  // stored here.
  if (!session) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    setInputCamera(device);
    return;
  }
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const Device old_camera = inputCamera_;
    const int64_t old_resolution = resolution_;
    setInputCamera(device);
    session->BeginConfiguration();
    // The old input is taken out first, so CanAddInput below is asked of a session that has no
    // input in the way.
    session->RemoveInput();
    adjustPresetForDeviceIfNeeded(device);
    // If the new camera cannot take the present resolution, code 7, the high preset, is tried
    // instead, and resolution_ then holds 7.
    if (!setResolution(resolution_)) {
      resolution_ = old_resolution;
      setResolution(7);
    }
    if (session->CanAddInput(device)) {
      session->AddInput(device);
    } else {
      // The new camera was turned down, so the old one and its resolution code are put back and
      // the session has an input again.
      setInputCamera(old_camera);
      resolution_ = old_resolution;
      if (old_camera) session->AddInput(old_camera);
      failed = true;
    }
    session->CommitConfiguration();
  }
  // Sent after lock_ is released, so the delegate's code does not run while this method holds it.
  if (failed) sendNotifyEvent(kZoCapturerEventParamInvalid);
}

bool ZoCCameraCapturer::rotateCamera() {
  if (!isFrontFacingCameraPresent()) ZOC_LOGW("ZoCCameraCapturer no frontFacing camera present!!!");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t old_position = position_;
  const int64_t current = inputCamera_ ? inputCamera_->position() : 0;
  // Position 1 turns into 2, the front; 2 turns into 1, and so does 0, the value used when there
  // is no camera.
  position_ = current == 1 ? 2 : 1;
  // Without a session only the wanted side is recorded, for initCameraCapture to use if it has no
  // camera yet.
  if (!captureSession_) return true;
  const Device device = cameraWithPosition(position_);
  bool result;
  if (device && device->authorizationStatus() != platform::capture::kCameraAuthorizationDenied) {
    captureSession_->BeginConfiguration();
    captureSession_->RemoveInput();
    adjustPresetForDeviceIfNeeded(device);
    if (captureSession_->CanAddInput(device)) {
      captureSession_->AddInput(device);
      result = true;
    } else if (inputCamera_ && captureSession_->CanAddInput(inputCamera_)) {
      ZOC_LOGW("ZoCCameraCapturer addInput fail. not changed");
      // The previous camera goes back in and position_ returns to its old value, so the session
      // and the recorded side still agree.
      captureSession_->AddInput(inputCamera_);
      position_ = old_position;
      result = false;
    } else {
      result = true;
    }
    captureSession_->CommitConfiguration();
  } else {
    char line[256];
    std::snprintf(line, sizeof(line), "VideoCapture[%p]: get %s camera input device failed, %s",
                  static_cast<void*>(this), position_ == 2 ? "front" : "back",
                  device ? "Permission denied" : "no device");
    ZoCMonitorAPI::OnlineLog(2, line, nullptr, 0);
    result = false;
  }
  if (captureSession_->IsRunning()) {
    char line[256];
    std::snprintf(line, sizeof(line), "VideoCapture[%p]: start %s camera successfully. ret: %d",
                  static_cast<void*>(this), position_ == 2 ? "front" : "back", result ? 1 : 0);
    ZoCMonitorAPI::OnlineLog(2, line, nullptr, 0);
    sendNotifyEvent(kZoCapturerEventCameraOpened);
    runZoCAsynchronouslyOnCameraProcessingQueue([this] {
      // Unlike a change of size, a switch on a running stream counts as a new start: from 0 the
      // next frame becomes 1 and raises the first-frame event again.
      captureFrameCount_ = 0;
      rate_.lastCaptureFrameCount = 0;
    });
  }
  publishRate(0);
  // Stored only on success; after a failure inputCamera_ still names the previous camera.
  if (result) setInputCamera(device);
  setFrameRate(frameRate_);
  zoomScale_ = 1.0;
  return result;
}

void ZoCCameraCapturer::setFront(bool front) {
  // Asking for the side already in use does nothing. front_ changes only after a successful switch
  // and by way of the queue, so frames already waiting there are still described with the old
  // side.
  if ((position_ == 2) != front && rotateCamera()) {
    runZoCAsynchronouslyOnCameraProcessingQueue([this, front] { front_ = front; });
  }
}

bool ZoCCameraCapturer::isFrontFacingCameraPresent() {
  for (const Device& d : platform::capture::CameraDevices()) {
    if (d->position() == 2) return true;
  }
  return false;
}

bool ZoCCameraCapturer::isBackFacingCameraPresent() {
  for (const Device& d : platform::capture::CameraDevices()) {
    if (d->position() == 1) return true;
  }
  return false;
}

bool ZoCCameraCapturer::setFlashEnable(bool /*enable*/) { return false; }

void ZoCCameraCapturer::resetInterestPoint(ZoRect /*point*/, bool /*monitor_subject_area_change*/) {}

void ZoCCameraCapturer::setVideoSize(ZoSize size) {
  // genVFrame reads this on the same queue. The setter can return before the value takes effect,
  // and frames queued earlier keep the old size.
  runZoCAsynchronouslyOnCameraProcessingQueue([this, size] { videoSize_ = size; });
}

void ZoCCameraCapturer::setHomeOrientation(int64_t orientation) {
  runZoCAsynchronouslyOnCameraProcessingQueue([this, orientation] { homeOrientation_ = orientation; });
}

void ZoCCameraCapturer::setRotation(int64_t rotation) {
  runZoCAsynchronouslyOnCameraProcessingQueue([this, rotation] { rotation_ = rotation; });
}

void ZoCCameraCapturer::setMirror(bool mirror) {
  runZoCAsynchronouslyOnCameraProcessingQueue([this, mirror] { mirror_ = mirror; });
}

void ZoCCameraCapturer::setCameraPreviewOrientation(int64_t orientation) {
  runZoCAsynchronouslyOnCameraProcessingQueue([this, orientation] { cameraPreviewOrientation_ = orientation; });
}

void ZoCCameraCapturer::setEnableGSensor(bool enable) {
  // A value of 2 makes genVFrame leave out the output rotation. It is set at once, not through the
  // queue, so it can already affect waiting frames.
  angelAdjustion_ = enable ? 2 : 1;
  runZoCAsynchronouslyOnCameraProcessingQueue([this, enable] { enableGSensor_ = enable; });
}

void ZoCCameraCapturer::setDelegate(std::weak_ptr<ZoICameraCapturerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZoINotifyDelegate> ZoCCameraCapturer::notifyDelegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // The caller gets a strong reference and the mutex is released on return, so the delegate can be
  // called without holding it.
  return notifyDelegate_.lock();
}

void ZoCCameraCapturer::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  notifyDelegate_ = std::move(delegate);
}

void ZoCCameraCapturer::runZoCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block) {
  if (!cameraProcessingQueue_) return;
  // A Sync call from the serial queue to itself would wait for its own end, so code already there
  // runs the block directly.
  if (platform::DispatchQueue::GetCurrentSpecific(&kCameraProcessingQueueKey)) {
    block();
  } else {
    cameraProcessingQueue_->Sync(block);
  }
}

void ZoCCameraCapturer::runZoCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block) {
  if (!cameraProcessingQueue_) return;
  // On the queue the block runs at once, ahead of jobs already waiting; from elsewhere it goes
  // behind them. Without a queue the block is dropped.
  if (platform::DispatchQueue::GetCurrentSpecific(&kCameraProcessingQueueKey)) {
    block();
  } else {
    cameraProcessingQueue_->Async(std::move(block));
  }
}

void ZoCCameraCapturer::sendNotifyEvent(int32_t code) {
  std::shared_ptr<ZoINotifyDelegate> delegate = notifyDelegate();
  if (!delegate) return;
  ZoEventParams params;
  switch (code) {
    case kZoCapturerEventCameraOpened:
      params["EVT_MSG"] = std::string("Open camera successfully");
      break;
    case kZoCapturerEventFirstFrame:
      params["EVT_MSG"] = std::string("First video frame has been captured");
      break;
    case kZoCapturerEventPermissionDenied:
      params["EVT_MSG"] = std::string("Failed to open camera, Permission denied");
      break;
    case kZoCapturerEventParamInvalid:
      params["EVT_MSG"] = std::string("Failed to open camera, Param invalid");
      break;
    // An unlisted code is still delivered, with its number in the text.
    default: {
      char text[64];
      std::snprintf(text, sizeof(text), "UNKNOWN event %ld", static_cast<long>(code));
      params["EVT_MSG"] = std::string(text);
      break;
    }
  }
  // The clock is read once, so both time entries hold the same value.
  const uint64_t now = zof_getutctick();
  params["EVT_TIME"] = now;
  params["EVT_UTC_TIME"] = now;
  delegate->onNotifyEvent(code, params);
}

void ZoCCameraCapturer::publishRate(double rate) {
  setStatusValue(rate, kZoCaptureFrameRateStatusKey, static_cast<uint16_t>(streamType_.load()));
}

void ZoCCameraCapturer::handleDeviceWasDisconnected(const platform::Notification& notification) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a
  // notification without a string id is ignored. Losing some other camera leaves the published
  // rate alone.
  const std::string* unique_id = std::any_cast<std::string>(&notification.object);
  Device camera = inputCamera();
  if (unique_id && camera && *unique_id == camera->uniqueID()) publishRate(0);
}

// Runs on the processing queue only, which is why the counters need no lock.
void ZoCCameraCapturer::processSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& buffer) {
  ++captureFrameCount_;
  double rate = 0;
  // Read before Close, because the test below needs the count from the start of the window. A
  // window without new frames publishes nothing.
  const uint64_t before = rate_.lastCaptureFrameCount;
  if (rate_.Close(zof_gettickcount(), captureFrameCount_, &rate) && captureFrameCount_ > before) publishRate(rate);
  const std::shared_ptr<platform::PixelBuffer>& image = buffer->GetImageBuffer();
  if (captureFrameCount_ == 1) {
    if (image) {
      // The shorter side is stored as the width, whatever the picture's orientation: 1280x720
      // gives 720 and 1280.
      presetWidth_ = std::min(image->width(), image->height());
      presetHeight_ = std::max(image->width(), image->height());
    }
    ZoCaptureOnlineLog(this, "capture first frame");
    sendNotifyEvent(kZoCapturerEventFirstFrame);
  }
  std::shared_ptr<ZoICameraCapturerDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate = delegate_.lock();
  }
  // Without a delegate the frame is still counted and can raise the first-frame event; only the
  // description and delivery are skipped.
  if (delegate) {
    const ZoSVFrame frame = genVFrame(buffer.get());
    if (captureLogger_) {
      captureLogger_([&frame](int64_t count) {
        ZOC_LOGI("[VideoCapture] camera capture frameIndex: %ld, ticks: %ld", static_cast<long>(frame.frameIndex),
                 static_cast<long>(count));
      });
    }
    delegate->onCameraCaptureFrame(frame);
    // The delegate is called twice per frame, first with the description and then with the plain
    // buffer. The queued job keeps the buffer alive during both calls.
    delegate->onCameraCaptureFrame(buffer.get(), front_, ZoCaptureTimeMs(buffer->GetPresentationTimeStamp()));
  }
  // Logs at counts 1, 1025, 2049 and so on.
  if (captureFrameCount_ % 1024 == 1) {
    ZOC_LOGI("ZoCCameraCapture frameIndex:%llu front:%u", static_cast<unsigned long long>(captureFrameCount_),
             front_ ? 1u : 0u);
  }
}

ZoSVFrame ZoCCameraCapturer::genVFrame(platform::SampleBuffer* buffer) {
  ZoSVFrame frame;
  frame.sampleBuffer = buffer;
  // The count was already raised for this frame, so count 1 gives index 0.
  frame.frameIndex = static_cast<int64_t>(captureFrameCount_) - 1;
  frame.encodeSize = videoSize_;
  frame.mirror = mirror_;
  frame.timeStamp = buffer ? ZoCaptureTimeMs(buffer->GetPresentationTimeStamp()) : 0;
  frame.renderRotation = rotation_;
  const bool front = front_;
  const int64_t base = BaseAngle(homeOrientation_, front);
  frame.gravityAngel = base;
  const int32_t output_rotation = outputRotation_;
  // Back camera, orientation 0 and output rotation 2 give (3 + 2) % 4 = 1, while gravityAngel
  // stays at 3.
  frame.angle = output_rotation > 0 && angelAdjustion_ != 2 ? (base + output_rotation) % 4 : base;

  const platform::PixelBuffer* image = buffer ? buffer->GetImageBuffer().get() : nullptr;
  const int64_t w = image ? image->width() : 0;
  const int64_t h = image ? image->height() : 0;
  // The size is cut to whole numbers first, so a side below 1 becomes 0 and takes the
  // whole-picture branch.
  const int64_t vw = static_cast<int64_t>(videoSize_.width);
  const int64_t vh = static_cast<int64_t>(videoSize_.height);
  if (vw <= 0 || vh <= 0) {
    // The crop would divide by the encode size: take the whole picture.
    frame.cropRect = ZoRect{0, 0, static_cast<double>(w), static_cast<double>(h)};
    if (zeroSizeLogger_) {
      zeroSizeLogger_([vw, vh](int64_t count) {
        ZOC_LOGW("camera frame with encode size %lldx%lld: whole picture taken, ticks: %lld",
                 static_cast<long long>(vw), static_cast<long long>(vh), static_cast<long long>(count));
      });
    }
  } else if (w * vh >= h * vw) {
    // The picture is wider than the encode shape, so the height stays and the width is cut,
    // rounded up to even. For 1280x720 and an encode size of 360x640: 720 * 360 / 640 = 405, c =
    // 406, and x = (1280 - 406) / 2 = 437 centres it.
    const int64_t c = 2 * ((h * vw / vh + 1) / 2);
    const int64_t x = w > c ? (w - c) / 2 : 0;
    frame.cropRect = ZoRect{static_cast<double>(x), 0, static_cast<double>(c), static_cast<double>(h)};
  } else {
    // The taller case cuts the height in the same way. For 640x480 and an encode size of 1280x720:
    // 640 * 720 / 1280 = 360, already even, and y = (480 - 360) / 2 = 60.
    const int64_t c = 2 * ((w * vh / vw + 1) / 2);
    const int64_t y = h > c ? (h - c) / 2 : 0;
    frame.cropRect = ZoRect{0, static_cast<double>(y), static_cast<double>(w), static_cast<double>(c)};
  }
  // By default the front camera is mirrored for rendering and the back is not, and mirror_
  // reverses that. Mode 2 follows mirror_ and mode 1 its opposite, whichever camera is used. With
  // the front camera and mirror_ set, the default gives false, mode 1 false and mode 2 true.
  bool render_mirror = mirror_ ? !front : front;
  const int64_t mode = renderMirrorMode_;
  if (mode == 2) {
    render_mirror = mirror_;
  } else if (mode == 1) {
    render_mirror = !mirror_;
  }
  frame.renderMirror = render_mirror;
  return frame;
}

}  // namespace zomirel
