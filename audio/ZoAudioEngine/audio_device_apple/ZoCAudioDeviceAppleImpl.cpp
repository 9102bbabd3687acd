/*
 * Runs audio capture and playback on Apple platforms. Start, stop, pause, resume and the device
 * settings are posted to one serial queue, which drives the hardware manager, while audio data
 * comes in through callbacks outside that queue. A captured frame goes from onCaptureData()
 * through the 3A processor to onSend3AProcessedData() and on to the client. A play buffer goes
 * from onGetDatatoPlay() to the preprocessor, which pulls client audio through
 * onGetDataToPlayPreprocess(). Atomic started and first-data flags tie the two sides together, and
 * _callbacksMutex guards the client callbacks and the play preprocessor. An instance is usable
 * only after Init() has succeeded, which Create() sees to.
 */
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ThreadIdentity.h"
#include "platform/audiohw/MicrophoneAuthorization.h"

namespace zomirel::audio {

namespace {

constexpr char kDeviceLogTagImpl[] = "AudioEngine:Device";
constexpr char kDeviceEventTag[] = "audio|Event|local|";
constexpr char kDeviceWarningTag[] = "audio|Warning|local|";
constexpr char kDeviceErrorTag[] = "audio|Error|local|";
constexpr int32_t kEventCapturePaused = 10032;
constexpr int32_t kEventCaptureResumed = 10033;
constexpr int32_t kWarningResumeCaptureFailed = 10052;
// The play device types a headset reports.
constexpr int32_t kPlayDeviceTypeHeadset = 3;
constexpr int32_t kPlayDeviceTypeHeadsetMic = 4;

// Guards the slot, the shut-down flag and the process id below.
std::mutex g_shared_device_mutex;
// Never destroyed: a handler at exit or another thread that comes late must
// find the slot itself still there (empty once the device was shut down).
std::shared_ptr<ZoCAudioDeviceAppleImpl>& SharedDeviceSlot() {
  static auto* slot = new std::shared_ptr<ZoCAudioDeviceAppleImpl>();
  return *slot;
}
// Stays set once it is set, so sharedInstance() cannot make a second device while the process is
// going down.
bool g_shared_device_shut_down = false;
// WaitUntilIdle() applies this to two waits in a row, so shutdown can spend up to about 4000 ms
// there.
constexpr std::chrono::milliseconds kShutdownIdleWait{2000};
// The process that made the shared device: a child forked from it has a
// copy of the device but none of its threads.
int64_t g_shared_device_process = 0;
// Also compared with incoming unit events in onAudioUnitEvent(), so the value has to match what
// the audio units report.
constexpr int32_t kEventCaptureStarted = 2027;
constexpr int32_t kEventCaptureStopped = 2029;
constexpr int32_t kEventPlayStarted = 10004;
constexpr int32_t kEventPlayStopped = 10005;
constexpr int32_t kWarningStartCaptureFailed = 10046;
constexpr int32_t kWarningStopCaptureFailed = 10047;
constexpr int32_t kWarningStartPlayFailed = 10048;
constexpr int32_t kWarningStopPlayFailed = 10049;
// This code and the next one also select which incoming errors onAudioUnitError() passes on.
constexpr int32_t kWarningSessionCategory = 10050;
constexpr int32_t kWarningVolumeTypeSwitch = 10054;

}  // namespace

// Makes the device on first use, under the lock so that two threads cannot make two. Returns null
// after shutdown, and also when Create() fails; the slot then stays empty and the next call tries
// again.
std::shared_ptr<ZoCAudioDeviceAppleImpl> ZoCAudioDeviceAppleImpl::sharedInstance() {
  std::lock_guard<std::mutex> lock(g_shared_device_mutex);
  if (g_shared_device_shut_down) return nullptr;
  std::shared_ptr<ZoCAudioDeviceAppleImpl>& slot = SharedDeviceSlot();
  if (!slot) {
    slot = Create();
    g_shared_device_process = platform::CurrentProcessId();
    // A process without the engine still has its device stopped at exit.
    ShutdownSharedInstanceAtExit();
  }
  return slot;
}

// The reference is swapped out under the lock but released after it, because the destructor may
// join threads and must not hold the mutex while it does. The shut-down flag is left alone, so
// after a shutdown sharedInstance() goes on returning null.
void ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting() {
  std::shared_ptr<ZoCAudioDeviceAppleImpl> dropped;
  {
    std::lock_guard<std::mutex> lock(g_shared_device_mutex);
    dropped.swap(SharedDeviceSlot());
  }
}

void ZoCAudioDeviceAppleImpl::ShutdownSharedInstance() {
  std::shared_ptr<ZoCAudioDeviceAppleImpl> dropped;
  {
    std::lock_guard<std::mutex> lock(g_shared_device_mutex);
    // Makes a second call harmless, such as the exit handler running after an explicit shutdown.
    if (g_shared_device_shut_down) return;
    g_shared_device_shut_down = true;
    // A forked child keeps its copy where it is: the copy's threads live in
    // the parent, and joining them here would wait forever.
    if (g_shared_device_process == platform::CurrentProcessId()) dropped.swap(SharedDeviceSlot());
  }
  // Null when no device was made, and in a forked child, whose copy stays in the slot.
  if (!dropped) return;
  ZOC_LOGI("%s shared device shut down", kDeviceLogTagImpl);
  // Stopped through its queue first and let run dry, so that no I/O thread
  // or queued work still holds the device: this thread is then the last
  // holder and its destructor joins the queues here.
  dropped->stopCapture();
  dropped->stopPlay();
  // The two stops above merely post work. The marker that WaitUntilIdle() posts behind them on the
  // serial queue shows that they have run.
  if (!dropped->WaitUntilIdle(kShutdownIdleWait)) {
    ZOC_LOGE("%s shutdown: the device queue did not run dry", kDeviceLogTagImpl);
  }
  dropped.reset();
}

void ZoCAudioDeviceAppleImpl::ShutdownSharedInstanceAtExit() {
  // The function-local static registers the handler once per process, even if several threads
  // arrive together. A failed registration is remembered too and not tried again.
  static const bool registered = [] {
    if (std::atexit(&ZoCAudioDeviceAppleImpl::ShutdownSharedInstance) != 0) {
      ZOC_LOGE("%s no device shutdown at exit", kDeviceLogTagImpl);
      return false;
    }
    return true;
  }();
  (void)registered;
}

// The object has to be owned by a shared_ptr before Init() runs, because Init() hands out
// weak_from_this(), which would be empty inside the constructor. If Init() fails, the half-built
// device is destroyed here.
std::shared_ptr<ZoCAudioDeviceAppleImpl> ZoCAudioDeviceAppleImpl::Create() {
  std::shared_ptr<ZoCAudioDeviceAppleImpl> device(new ZoCAudioDeviceAppleImpl());
  if (!device->Init()) return nullptr;
  return device;
}

// Builds the parts and connects their callbacks. The order matters: the observers and the loopback
// manager take the queue, and the observers report to the hardware manager, so those two must
// exist first. Returns false when the queue, the 3A processor or the loopback manager could not be
// made.
bool ZoCAudioDeviceAppleImpl::Init() {
  _operationsQueue = platform::DispatchQueue::CreateSerial(kAudioDeviceQueueName);
  _capturePostprocessor = Ulvo3AProcessor::Create();
  if (!_operationsQueue || !_capturePostprocessor) return false;
  _capturePostprocessor->setProcessedDataDelegate(weak_from_this());
  _hardwareManager = HardwareManager::Create();
  // The adapter is given a weak reference, so the device is not kept alive by callbacks registered
  // with parts it owns itself.
  _audioHardwareCallbackAdapter = AudioHardwareCallbackAdapter::Create(weak_from_this());
  _hardwareManager->SetCaptureDataCallback(_audioHardwareCallbackAdapter->getCaptureDataCallback());
  _hardwareManager->SetPlayDataCallback(_audioHardwareCallbackAdapter->getPlayDataCallback());
  _hardwareManager->SetEventCallback(_audioHardwareCallbackAdapter->getEventCallback());
  _Ulvo3AStrategy = std::make_unique<Ulvo3AStrategy>();
  _captureGuard = std::make_unique<AudioDeviceCaptureGuard>();
  _audioCaptureGuardCallbackAdapter = AudioCaptureGuardCallbackAdapter::Create(weak_from_this());
  _captureGuard->SetCallback(_audioCaptureGuardCallbackAdapter->getCallback());
  _hardwareObserver = AudioHardwareSystemNotificationsObserver::Create(_operationsQueue);
  _hardwareObserver->SetCallback(_hardwareManager->GetSystemNotificationsCallback());
  _hardwareLifelongObserver = AudioHardwareSystemNotificationsLifelongObserver::Create(_operationsQueue);
  // The observer gets a bare pointer to the manager, which is why the destructor sets this
  // callback to null before it lets the manager go.
  _hardwareLifelongObserver->SetCallback(_hardwareManager.get());
  _audioSystemLoopBack = ZoCAudioSystemSoundManager::CreateWithQueue(_operationsQueue);
  _statistics = std::make_unique<AudioDeviceStatistics>();
  return _audioSystemLoopBack != nullptr;
}

// Also runs after a failed Init(), when later members were never set; hence the null checks.
ZoCAudioDeviceAppleImpl::~ZoCAudioDeviceAppleImpl() {
  // The observers let go of the manager first; the units' threads stop
  // before the parts they call into go; the queue's thread is joined before
  // the rest.
  if (_hardwareLifelongObserver) _hardwareLifelongObserver->SetCallback(nullptr);
  if (_hardwareObserver) {
    _hardwareObserver->SetCallback(nullptr);
    _hardwareObserver->StopCaptureObservation();
    _hardwareObserver->StopPlayObservation();
  }
  _audioSystemLoopBack.reset();
  // Stopped directly and not through stopCapture() and stopPlay(): once the destructor runs, the
  // weak reference in a posted task no longer locks, so such a task would return without stopping
  // anything.
  if (_hardwareManager) {
    _hardwareManager->StopCapture();
    _hardwareManager->StopPlay();
  }
  if (_captureGuard) _captureGuard->Stop();
  _operationsQueue.reset();
  _hardwareLifelongObserver.reset();
  _hardwareObserver.reset();
  _captureGuard.reset();
  _capturePostprocessor.reset();
  _hardwareManager.reset();
}

// Waits for the work already queued, then for the 3A worker. The limit counts for each wait
// separately. On a timeout late receives the name of the part that overran; on success it is left
// untouched. Do not call this on the device queue: the marker could not run until the caller
// returned, so the wait would time out.
bool ZoCAudioDeviceAppleImpl::WaitUntilIdle(std::chrono::milliseconds limit, std::string* late) {
  auto marker = std::make_shared<std::promise<void>>();
  std::future<void> done = marker->get_future();
  // The task shares ownership of the promise, so the promise still exists if the task runs after
  // this call has timed out and returned.
  _operationsQueue->Async([marker] { marker->set_value(); });
  if (done.wait_for(limit) != std::future_status::ready) {
    if (late) *late = "device queue";
    return false;
  }
  if (!_capturePostprocessor->asyncProcessor()->WaitUntilIdle(limit)) {
    if (late) *late = "3A worker";
    return false;
  }
  return true;
}

// Stored on the queue, so the change keeps its order relative to start and stop calls, and under
// the mutex, because the audio callbacks read it through CaptureCallback(). The device keeps a
// weak reference, so the client must keep its object alive.
void ZoCAudioDeviceAppleImpl::setDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  _operationsQueue->Async([weak = weak_from_this(), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->_callbacksMutex);
    self->_dataCaptureCallback = callback;
  });
}

void ZoCAudioDeviceAppleImpl::setDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) {
  _operationsQueue->Async([weak = weak_from_this(), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->_callbacksMutex);
    self->_dataPlayCallback = callback;
  });
}

// Returns a strong reference taken under the mutex, so the client object outlives the call made on
// it after the lock is gone. Null when no callback was set or the client has been destroyed.
std::shared_ptr<AudioDeviceCapCallback> ZoCAudioDeviceAppleImpl::CaptureCallback() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _dataCaptureCallback.lock();
}

std::shared_ptr<AudioDevicePlayCallback> ZoCAudioDeviceAppleImpl::PlayCallback() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _dataPlayCallback.lock();
}

// The copied pointer keeps the preprocessor alive for the buffer being filled, even if
// startPlayInternal() swaps in a new one meanwhile.
std::shared_ptr<AudioPlayPreprocessor> ZoCAudioDeviceAppleImpl::PlayPreprocessor() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _playPreprocessor;
}

// Returns before anything has started; the flag and the microphone permission are checked on the
// queue. While the user has not decided yet, the start is put off until the permission request is
// answered.
void ZoCAudioDeviceAppleImpl::startCapture(int32_t sample_rate, int32_t channels) {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "startCapture:channels:");
  _operationsQueue->Async([weak = weak_from_this(), sample_rate, channels] {
    auto self = weak.lock();
    if (!self || self->_isCaptureStarted.load()) return;
    namespace hw = platform::audiohw;
    switch (hw::MicrophoneAuthorizationStatus()) {
      case hw::MicrophoneAuthorization::kNotDetermined:
        hw::RequestMicrophoneAccess([weak, sample_rate, channels](bool granted) {
          auto device = weak.lock();
          if (!device) return;
          // Posted back to the queue because the started state may be changed there and not on
          // whatever thread brings the answer.
          device->_operationsQueue->Async([weak, sample_rate, channels, granted] {
            auto again = weak.lock();
            if (!again) return;
            if (granted) {
              // Another start may have gone through while the user was deciding, so
              // startCaptureInternal() checks the started flag once more.
              again->startCaptureAuthorized(sample_rate, channels);
            } else {
              again->reportNoMicrophonePermission();
            }
          });
        });
        return;
      case hw::MicrophoneAuthorization::kRestricted:
      case hw::MicrophoneAuthorization::kDenied:
        self->reportNoMicrophonePermission();
        return;
      case hw::MicrophoneAuthorization::kAuthorized:
        self->startCaptureAuthorized(sample_rate, channels);
        return;
    }
  });
}

// A refused permission has no platform status, so the default error is used, whose description is
// an empty string.
void ZoCAudioDeviceAppleImpl::reportNoMicrophonePermission() {
  AudioEventMessage(AudioEventMessage::kError, kErrorNoMicrophonePermission, kDeviceErrorTag)
      << "AudioDevice: has no microphone permision" << " " << DeviceErrorApple{}.Description();
}

void ZoCAudioDeviceAppleImpl::startCaptureAuthorized(int32_t sample_rate, int32_t channels) {
  DeviceErrorApple result = startCaptureInternal(sample_rate, channels);
  // Success is not announced here. The started event waits until a first frame has really arrived,
  // in captureStartSuccessfully().
  if (result.error_code == 0) return;
  result.detail += _hardwareManager->GetCaptureHardwareDescription() + getAPPStates();
  AudioEventMessage(AudioEventMessage::kWarning, kWarningStartCaptureFailed, kDeviceWarningTag)
      << "AudioDevice: start capture device failed" << " " << result.Description();
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::startCaptureInternal(int32_t sample_rate, int32_t channels) {
  if (_isCaptureStarted.load()) {
    ZOC_LOGW("%s capture has be started, ignore!", kDeviceLogTagImpl);
    return {};
  }
  // Set before the hardware starts, because a frame can come in as soon as the unit runs and
  // onCaptureData() silences frames while the flag is down. Capture counts as started from here
  // until stopCaptureInternal(), whatever the hardware start returns.
  _isCaptureStarted.store(true);
  _isFirstDataCaptured.store(false);
  // Taken before the hardware opens, so the reported cost includes that time: a start at tick 1000
  // and a first frame at tick 1180 give "cost 180 MS".
  _startCaptureTime = zof_gettickcount();
  _captureLoopHealthMonitor = std::make_unique<LoopHealthMonitor>();
  _captureDataDescription = {sample_rate, channels, 16};
  _capturePostprocessor->start(&_captureDataDescription);
  DeviceErrorApple result = _hardwareManager->StartCapture();
  // Observation needs to know the device in use, which is asked for after the start has succeeded.
  if (result.error_code == 0) _hardwareObserver->StartCaptureObservation(_hardwareManager->GetActiveCaptureHardware());
  return result;
}

// Posts the stop and reports its outcome from the queue. Stopping a capture that was not started
// yields an empty result, so the stopped event is sent in that case as well.
void ZoCAudioDeviceAppleImpl::stopCapture() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "stopCapture");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->stopCaptureInternal();
    const std::string description = self->_hardwareManager->GetCaptureHardwareDescription();
    if (result.error_code != 0) {
      result.detail += description + self->getAPPStates();
      AudioEventMessage(AudioEventMessage::kWarning, kWarningStopCaptureFailed, kDeviceWarningTag)
          << "AudioDevice: stop capture device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventCaptureStopped, kDeviceEventTag)
        << "AudioDevice: stop capture device success" << " " << description;
  });
}

// Takes capture down from the outside in: first the flag, so that late frames are silenced, then
// the observer and the hardware, and last the parts that the capture callback uses. The returned
// result is that of the hardware stop alone.
DeviceErrorApple ZoCAudioDeviceAppleImpl::stopCaptureInternal() {
  if (!_isCaptureStarted.load()) {
    ZOC_LOGW("%s capture has be stopped, ignore!", kDeviceLogTagImpl);
    return {};
  }
  _isCaptureStarted.store(false);
  _hardwareObserver->StopCaptureObservation();
  DeviceErrorApple result = _hardwareManager->StopCapture();
  _capturePostprocessor->stop();
  _captureGuard->Stop();
  // The capture callback uses the monitor without a lock, so it is released after the hardware
  // stop and not before.
  _captureLoopHealthMonitor.reset();
  _Ulvo3AStrategy->reset();
  _isEarMonitoringEnabled = false;
  _captureDataDescription = {};
  _captureEnergy.Reset();
  return result;
}

// Leaves the started flag up. A paused capture therefore still counts as started: startCapture()
// is ignored, and resumeCapture() or stopCapture() is the way on.
void ZoCAudioDeviceAppleImpl::pauseCapture() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "pauseCapture");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->_isCaptureStarted.load()) {
      ZOC_LOGW("%s capture has not been started!", kDeviceLogTagImpl);
      return;
    }
    DeviceErrorApple result = self->_hardwareManager->PauseCapture();
    if (result.error_code != 0) {
      result.detail += "pause capture failed" + self->getAPPStates();
      AudioEventMessage(AudioEventMessage::kWarning, kWarningPauseCaptureFailed, kDeviceWarningTag)
          << "AudioDevice: pause capture device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventCapturePaused, kDeviceEventTag)
        << "AudioDevice: pause capture" << " ";
  });
}

void ZoCAudioDeviceAppleImpl::resumeCapture() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "resumeCapture");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Checks that capture was started, not that it was paused; what a resume without a pause does
    // is up to the hardware manager.
    if (!self->_isCaptureStarted.load()) {
      ZOC_LOGW("%s capture has not been started , ignore to resume!", kDeviceLogTagImpl);
      return;
    }
    DeviceErrorApple result = self->_hardwareManager->ResumeCapture();
    const std::string description = self->_hardwareManager->GetCaptureHardwareDescription();
    if (result.error_code != 0) {
      result.detail += description + self->getAPPStates();
      AudioEventMessage(AudioEventMessage::kWarning, kWarningResumeCaptureFailed, kDeviceWarningTag)
          << "AudioDevice: restart capture device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventCaptureResumed, kDeviceEventTag)
        << "AudioDevice: resume capture" << " " << description;
  });
}

// Reports failure alone. The started event comes from reportFirstPlayedData(), when the unit has
// asked for its first buffer.
void ZoCAudioDeviceAppleImpl::startPlay() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "startPlay");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->startPlayInternal();
    if (result.error_code == 0) return;
    result.detail += self->_hardwareManager->GetPlayHardwareDescription() + self->getAPPStates();
    AudioEventMessage(AudioEventMessage::kWarning, kWarningStartPlayFailed, kDeviceWarningTag)
        << "AudioDevice: start play device failed" << " " << result.Description();
  });
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::startPlayInternal() {
  if (_isPlayStarted.load()) {
    ZOC_LOGW("%s play has be started, ignore!", kDeviceLogTagImpl);
    return {};
  }
  // Each start gets a new preprocessor, so audio left in the old one's buffer is not heard in the
  // new session. It receives its delegate before it is published under the lock, so the play
  // callback cannot meet one without a source.
  auto preprocessor = std::make_shared<AudioPlayPreprocessor>();
  preprocessor->setDelegate(weak_from_this());
  {
    std::lock_guard<std::mutex> lock(_callbacksMutex);
    _playPreprocessor = std::move(preprocessor);
  }
  _isFirstDataPlayed.store(false);
  _playLoopHealthMonitor = std::make_unique<LoopHealthMonitor>();
  // Raised after the preprocessor, the first-data flag and the monitor are ready, and before the
  // unit starts, since the play callback relies on them from its first buffer.
  _isPlayStarted.store(true);
  DeviceErrorApple result = _hardwareManager->StartPlay();
  if (result.error_code == 0) _hardwareObserver->StartPlayObservation(_hardwareManager->GetActivePlayHardware());
  return result;
}

// Works like stopCapture(): a stop without a start also ends in the stopped event.
void ZoCAudioDeviceAppleImpl::stopPlay() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "stopPlay");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->stopPlayInternal();
    const std::string description = self->_hardwareManager->GetPlayHardwareDescription();
    if (result.error_code != 0) {
      result.detail += description + self->getAPPStates();
      AudioEventMessage(AudioEventMessage::kWarning, kWarningStopPlayFailed, kDeviceWarningTag)
          << "AudioDevice: stop play device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventPlayStopped, kDeviceEventTag)
        << "AudioDevice: stop play device success" << " " << description;
  });
}

// With the flag down, onGetDatatoPlay() pulls no more client audio, even if the unit still asks
// for a buffer. The preprocessor stays where it is until the next start replaces it.
DeviceErrorApple ZoCAudioDeviceAppleImpl::stopPlayInternal() {
  if (!_isPlayStarted.load()) {
    ZOC_LOGW("%s play has be stopped, ignore!", kDeviceLogTagImpl);
    return {};
  }
  _isPlayStarted.store(false);
  _hardwareObserver->StopPlayObservation();
  DeviceErrorApple result = _hardwareManager->StopPlay();
  // Used by the play callback without a lock, so it goes after the hardware stop.
  _playLoopHealthMonitor.reset();
  return result;
}

// This switch and the three below change the strategy object alone. The resulting levels are
// worked out when onGet3AStrategy() asks for them, together with the state of the hardware at that
// time.
void ZoCAudioDeviceAppleImpl::enableSoftAEC(bool enable) {
  _operationsQueue->Async([weak = weak_from_this(), enable] {
    if (auto self = weak.lock()) self->_Ulvo3AStrategy->enableAEC(enable);
  });
}

void ZoCAudioDeviceAppleImpl::enableSoftAGC(bool enable) {
  _operationsQueue->Async([weak = weak_from_this(), enable] {
    if (auto self = weak.lock()) self->_Ulvo3AStrategy->enableAGC(enable);
  });
}

void ZoCAudioDeviceAppleImpl::enableSoftANS(bool enable) {
  _operationsQueue->Async([weak = weak_from_this(), enable] {
    if (auto self = weak.lock()) self->_Ulvo3AStrategy->enableANS(enable);
  });
}

void ZoCAudioDeviceAppleImpl::enableSync3A(bool enable) {
  _operationsQueue->Async([weak = weak_from_this(), enable] {
    if (auto self = weak.lock()) self->_Ulvo3AStrategy->enableSync3A(enable);
  });
}

// Like the setters below, this returns before the change is made, and the caller gets no result.
// Calls take effect in the order in which they were posted.
void ZoCAudioDeviceAppleImpl::setPlayRoute(int32_t route) {
  _operationsQueue->Async([weak = weak_from_this(), route] {
    if (auto self = weak.lock()) self->_hardwareManager->SetPlayRoute(route);
  });
}

void ZoCAudioDeviceAppleImpl::setSystemVolumeType(int32_t type) {
  _operationsQueue->Async([weak = weak_from_this(), type] {
    if (auto self = weak.lock()) self->_hardwareManager->SetSystemVolumeType(type);
  });
}

void ZoCAudioDeviceAppleImpl::setCaptureDeviceVolume(int64_t volume) {
  _operationsQueue->Async([weak = weak_from_this(), volume] {
    if (auto self = weak.lock()) self->_hardwareManager->SetCaptureHardwareVolume(static_cast<int32_t>(volume));
  });
}

void ZoCAudioDeviceAppleImpl::setPlayoutDeviceVolume(int64_t volume) {
  _operationsQueue->Async([weak = weak_from_this(), volume] {
    if (auto self = weak.lock()) self->_hardwareManager->SetPlayHardwareVolume(static_cast<int32_t>(volume));
  });
}

void ZoCAudioDeviceAppleImpl::setCaptureDeviceMuted(bool muted) {
  _operationsQueue->Async([weak = weak_from_this(), muted] {
    if (auto self = weak.lock()) self->_hardwareManager->SetCaptureHardwareMute(muted);
  });
}

void ZoCAudioDeviceAppleImpl::setPlayoutDeviceMuted(bool muted) {
  _operationsQueue->Async([weak = weak_from_this(), muted] {
    if (auto self = weak.lock()) self->_hardwareManager->SetPlayHardwareMute(muted);
  });
}

// Undoes the cast made in getAvailableDevices(): an id listed as -1 becomes 4294967295 again.
void ZoCAudioDeviceAppleImpl::switchCaptureDevice(int32_t device_id) {
  _operationsQueue->Async([weak = weak_from_this(), device_id] {
    if (auto self = weak.lock()) {
      self->_hardwareManager->SelectCaptureHardware(Hardware::MakeInputHardware(static_cast<uint32_t>(device_id)));
    }
  });
}

void ZoCAudioDeviceAppleImpl::switchPlayDevice(int32_t device_id) {
  _operationsQueue->Async([weak = weak_from_this(), device_id] {
    if (auto self = weak.lock()) {
      self->_hardwareManager->SelectPlayHardware(Hardware::MakeOutputHardware(static_cast<uint32_t>(device_id)));
    }
  });
}

void ZoCAudioDeviceAppleImpl::setCaptureAndPlayDurationFactor(float factor) {
  _operationsQueue->Async([weak = weak_from_this(), factor] {
    if (auto self = weak.lock()) self->_hardwareManager->SetCaptureAndPlayDurationFactor(factor);
  });
}

// Lasts until capture stops, when stopCaptureInternal() sets it back to false.
void ZoCAudioDeviceAppleImpl::setIsEarMonitoringEnabled(bool enabled) {
  _operationsQueue->Async([weak = weak_from_this(), enabled] {
    if (auto self = weak.lock()) self->_isEarMonitoringEnabled = enabled;
  });
}

void ZoCAudioDeviceAppleImpl::muteCapture(bool) {
  ZOC_LOGI("%s public api call : %s:%d", kDeviceLogTagImpl, __FUNCTION__, __LINE__);
}

// Asks the hardware on the caller's thread, so a setter still waiting in the queue is not
// reflected yet. A failed read returns 0 and cannot be told from a volume of 0;
// playoutDeviceVolume() does the same.
int64_t ZoCAudioDeviceAppleImpl::captureDeviceVolume() {
  int32_t volume = 0;
  return _hardwareManager->GetCaptureHardwareVolume(&volume).error_code == 0 ? volume : 0;
}

int64_t ZoCAudioDeviceAppleImpl::playoutDeviceVolume() {
  int32_t volume = 0;
  return _hardwareManager->GetPlayHardwareVolume(&volume).error_code == 0 ? volume : 0;
}

// A failed read counts as not muted, here and in isPlayoutDeviceMuted().
bool ZoCAudioDeviceAppleImpl::isCaptureDeviceMuted() {
  bool muted = false;
  return _hardwareManager->GetCaptureHardwareMute(&muted).error_code == 0 && muted;
}

bool ZoCAudioDeviceAppleImpl::isPlayoutDeviceMuted() {
  bool muted = false;
  return _hardwareManager->GetPlayHardwareMute(&muted).error_code == 0 && muted;
}

// Fills in the name and id; index keeps its default, because a single device has no place in a
// list.
_AudioDeviceInfo ZoCAudioDeviceAppleImpl::getActiveCaptureDevice() {
  const Hardware hardware = _hardwareManager->GetActiveCaptureHardware();
  _AudioDeviceInfo info;
  info.name = hardware.name;
  info.device_id = static_cast<int32_t>(hardware.id);
  return info;
}

_AudioDeviceInfo ZoCAudioDeviceAppleImpl::getActivePlayDevice() {
  const Hardware hardware = _hardwareManager->GetActivePlayHardware();
  _AudioDeviceInfo info;
  info.name = hardware.name;
  info.device_id = static_cast<int32_t>(hardware.id);
  return info;
}

std::vector<_AudioDeviceInfo> ZoCAudioDeviceAppleImpl::getAvailableDevices(bool capture) {
  const uint32_t scope = capture ? platform::audiohw::kScopeInput : platform::audiohw::kScopeOutput;
  std::vector<_AudioDeviceInfo> devices;
  for (const Hardware& hardware : _hardwareManager->GetHardwareList()) {
    if (hardware.scope != scope) continue;
    _AudioDeviceInfo info;
    // Counts within the returned list, not the hardware list: for input, output, input, the two
    // capture devices get 0 and 1.
    info.index = static_cast<int32_t>(devices.size());
    info.name = hardware.name;
    info.device_id = static_cast<int32_t>(hardware.id);
    devices.push_back(std::move(info));
  }
  return devices;
}

// Refreshes the state flags at the time of the call and packs them together with the capture
// energy and loop times that the audio callbacks have stored since. The argument is ignored.
std::unique_ptr<StatusBucket> ZoCAudioDeviceAppleImpl::getStatus(int32_t) {
  _statistics->SetCaptureStarted(_isCaptureStarted.load());
  _statistics->SetPlayStarted(_isPlayStarted.load());
  _statistics->SetInterrupted(isInterrupted());
  _statistics->SetVoipMode(_hardwareObserver->is_in_voip_mode());
  _statistics->SetPlayDeviceTypeIs1(_hardwareObserver->play_device_type() == 1);
  _statistics->SetInBackground(isInBackground());
  _statistics->SetOtherAppPlaying(isOtherAPPPlaying());
  const Ulvo3AStrategyResult levels = onGet3AStrategy();
  // An effect counts as on if it runs in either path: a sync level of 0 with an async level of 2
  // is on. AGC is judged by its async level alone.
  _statistics->SetAecOn(levels.sync_levels.AEC_level != 0 || levels.async_levels.AEC_level != 0);
  _statistics->SetAnsOn(levels.sync_levels.ANS_level != 0 || levels.async_levels.ANS_level != 0);
  _statistics->SetAgcOn(levels.async_levels.AGC_Level != 0);
  return _statistics->MakeBucket();
}

// Passed on without posting, like the loopback calls below; the loopback manager was given the
// device queue in Init().
void ZoCAudioDeviceAppleImpl::setSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  _audioSystemLoopBack->setSystemLoopbackCaptureCallback(std::move(callback));
}

void ZoCAudioDeviceAppleImpl::startSystemAudioLoopback() { _audioSystemLoopBack->startSystemAudioLoopback(); }

void ZoCAudioDeviceAppleImpl::stopSystemAudioLoopback() { _audioSystemLoopBack->stopSystemAudioLoopback(); }

void ZoCAudioDeviceAppleImpl::notifyAudioPluginInstallStatus(int32_t status) {
  _audioSystemLoopBack->notifyAudioPluginInstallStatus(status);
}

// Each part brings its own leading comma, because callers append the text to a description. An app
// in the background while interrupted gives ", APP is in backgroud, APP is interrupted", and with
// nothing to report the text is empty.
std::string ZoCAudioDeviceAppleImpl::getAPPStates() {
  std::string states;
  if (isInBackground()) states += ", APP is in backgroud";
  if (isOtherAPPPlaying()) states += ", other APP is playing";
  if (isInterrupted()) states += ", APP is interrupted";
  return states;
}

// Interruption and app activity come from the lifelong observer, which is not started or stopped
// along with capture or play. The two queries after them ask the other observer.
bool ZoCAudioDeviceAppleImpl::isInterrupted() const { return _hardwareLifelongObserver->is_interrupted(); }
bool ZoCAudioDeviceAppleImpl::isInBackground() const { return !_hardwareLifelongObserver->is_app_active(); }
bool ZoCAudioDeviceAppleImpl::isOtherAPPPlaying() const { return _hardwareObserver->is_other_app_playing(); }
bool ZoCAudioDeviceAppleImpl::isUsingHeadset() const {
  const int32_t type = _hardwareObserver->play_device_type();
  return type == kPlayDeviceTypeHeadset || type == kPlayDeviceTypeHeadsetMic;
}

// Collected anew for each decision, so a start, a stop or a change of headset can alter the 3A
// levels the next time they are asked for.
Ulvo3AStrategyFactors ZoCAudioDeviceAppleImpl::getUlvo3AStrategyFactors() {
  Ulvo3AStrategyFactors factors;
  factors.isPlayStarted = _isPlayStarted.load();
  factors.isCaptureStarted = _isCaptureStarted.load();
  factors.hardwareState = _hardwareManager->GetHardwareState();
  factors.isUsingHeadset = isUsingHeadset();
  return factors;
}

Ulvo3AStrategyResult ZoCAudioDeviceAppleImpl::getUlvo3AStrategyResult() { return onGet3AStrategy(); }

Ulvo3AStrategyResult ZoCAudioDeviceAppleImpl::onGet3AStrategy() {
  // Init() hands out this device before it makes the strategy, so a call that comes in between
  // gets the default result.
  if (!_Ulvo3AStrategy) return {};
  const Ulvo3AStrategyFactors factors = getUlvo3AStrategyFactors();
  return _Ulvo3AStrategy->getResult(&factors);
}

// Measures the raw frame, passes it to the 3A processor and then wipes it. Processed audio leaves
// through onSend3AProcessedData() and not through this frame; the caller gets its buffer back
// silent and at its original size.
void ZoCAudioDeviceAppleImpl::onCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (frame->buffer != nullptr && frame->data_size > 0) {
    _captureEnergy.SetFormat(static_cast<uint32_t>(frame->sample_rate), static_cast<uint32_t>(frame->channels));
    // Samples are 16 bits wide, so 1920 bytes are 960 samples. Measured before processing and
    // before the started check, so the energy describes the raw input.
    _captureEnergy.Process(reinterpret_cast<const int16_t*>(frame->buffer), frame->data_size / 2);
    _statistics->SetCaptureEnergy(_captureEnergy.GetEnergy());
  }
  // Frames can still arrive around a stop; they are silenced and go no further.
  if (!_isCaptureStarted.load()) {
    if (frame->buffer != nullptr && frame->data_size > 0) std::memset(frame->buffer, 0, static_cast<size_t>(frame->data_size));
    return;
  }
  // Remembered because processing may change the frame's fields, while the wipe below has to cover
  // the memory and size that came in.
  uint8_t* const entry_buffer = frame->buffer;
  const int32_t entry_size = frame->data_size;
  _capturePostprocessor->processCaptureData(frame);
  if (!_isFirstDataCaptured.load()) captureStartSuccessfully();
  monitorCaptureLoopHealth(frame);
  if (frame->data_size != entry_size) frame->data_size = entry_size;
  if (entry_buffer != nullptr && entry_size > 0) std::memset(entry_buffer, 0, static_cast<size_t>(entry_size));
}

// Called for each frame until the queued task raises the flag, so several tasks may be waiting.
// They run one after another: the first one reports, and the rest see the flag and return.
void ZoCAudioDeviceAppleImpl::captureStartSuccessfully() {
  // Read here and not in the task, so that time spent waiting in the queue does not add to the
  // reported cost.
  const uint64_t tick = zof_gettickcount();
  _operationsQueue->Async([weak = weak_from_this(), tick] {
    auto self = weak.lock();
    if (!self || self->_isFirstDataCaptured.load()) return;
    self->_isFirstDataCaptured.store(true);
    const std::string text = "Mic:" + self->_hardwareManager->GetCaptureHardwareDescription() + ", cost " +
                             std::to_string(static_cast<int64_t>(tick - self->_startCaptureTime)) + " MS";
    AudioEventMessage(AudioEventMessage::kEvent, kEventCaptureStarted, kDeviceEventTag)
        << "AudioDevice: start capture device success" << " " << text;
    self->_hardwareManager->NotifyFirstData(true);
    // A stop may have run between the frame and this task, and the guard must not be started again
    // after it.
    if (self->_isCaptureStarted.load()) self->startCaptureGuard();
  });
}

void ZoCAudioDeviceAppleImpl::monitorCaptureLoopHealth(const AudioFrame* frame) {
  uint32_t elapsed_ms = 0;
  // The monitor exists from start to stop; a time is stored only when OnFrame() reports one.
  if (_captureLoopHealthMonitor && _captureLoopHealthMonitor->OnFrame(frame, &elapsed_ms)) {
    _statistics->SetCaptureLoopMs(elapsed_ms);
  }
}

void ZoCAudioDeviceAppleImpl::monitorPlayLoopHealth(const AudioFrame* frame) {
  uint32_t elapsed_ms = 0;
  if (_playLoopHealthMonitor && _playLoopHealthMonitor->OnFrame(frame, &elapsed_ms)) {
    _statistics->SetPlayLoopMs(elapsed_ms);
  }
}

// Runs once a first frame has arrived, and uses the format requested in startCapture(), not that
// of the hardware.
void ZoCAudioDeviceAppleImpl::startCaptureGuard() {
  _captureGuard->SetConfig(kCaptureGuardIntervalMs, kCaptureGuardThresholdMs);
  _captureGuard->StartCaptureGuard(_captureDataDescription.sample_rate, _captureDataDescription.channels,
                                   _captureDataDescription.bits);
}

// Takes the processed frame back from the 3A processor. The guard is told first, and gets just the
// format, not the samples; it is told even when no client is listening.
void ZoCAudioDeviceAppleImpl::onSend3AProcessedData(AudioFrame* frame) {
  if (frame == nullptr || !_isCaptureStarted.load()) return;
  _captureGuard->FeedCaptureData(frame->sample_rate, frame->channels, frame->bits);
  if (auto callback = CaptureCallback()) callback->OnCaptureData(frame);
}

// Frames from the guard go to the same client callback but are not fed back to the guard, which
// would otherwise take its own output for captured data.
void ZoCAudioDeviceAppleImpl::onCaptureGuardAudioData(AudioFrame* frame) {
  if (frame == nullptr || !_isCaptureStarted.load()) return;
  if (auto callback = CaptureCallback()) callback->OnCaptureData(frame);
}

void ZoCAudioDeviceAppleImpl::onGetDatatoPlay(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (_isPlayStarted.load()) {
    // Clears the full capacity, not just data_size, so whatever the preprocessor leaves unfilled
    // is heard as silence.
    if (frame->buffer != nullptr && frame->capacity > 0) std::memset(frame->buffer, 0, static_cast<size_t>(frame->capacity));
    if (auto preprocessor = PlayPreprocessor()) preprocessor->getData(frame);
  }
  if (!_isFirstDataPlayed.load()) reportFirstPlayedData();
  monitorPlayLoopHealth(frame);
}

// Follows the pattern of captureStartSuccessfully(): buffers keep posting this until the flag is
// up, and the check inside the task keeps it to one event per start.
void ZoCAudioDeviceAppleImpl::reportFirstPlayedData() {
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->_isFirstDataPlayed.load()) return;
    self->_isFirstDataPlayed.store(true);
    AudioEventMessage(AudioEventMessage::kEvent, kEventPlayStarted, kDeviceEventTag)
        << "AudioDevice: start play device success" << " " << self->_hardwareManager->GetPlayHardwareDescription();
    self->_hardwareManager->NotifyFirstData(false);
  });
}

// The preprocessor calls this from within getData(), for each piece of client audio it needs. With
// no client set, the frame goes on as it was handed in.
void ZoCAudioDeviceAppleImpl::onGetDataToPlayPreprocess(AudioFrame* frame) {
  if (frame == nullptr || !_isPlayStarted.load()) return;
  if (auto callback = PlayCallback()) callback->OnGetDataToPlay(frame);
  // Comes after the client has filled the frame, so the 3A processor sees what is about to be
  // played. It is skipped while nothing is being captured.
  if (_isCaptureStarted.load()) _capturePostprocessor->receivePlayedData(frame);
}

// A started event that arrives when data has already flowed means the unit was started again, so
// the 3A processor drops the state it built up before. On the first start the first-data flag is
// still down and nothing is reset.
void ZoCAudioDeviceAppleImpl::onAudioUnitEvent(const DeviceErrorApple& event) {
  if (event.event_code == kEventCaptureStarted && _isCaptureStarted.load() && _isFirstDataCaptured.load()) {
    _capturePostprocessor->reset();
  }
}

// Turns two kinds of error into warnings with the same code; errors with other codes are not
// reported here.
void ZoCAudioDeviceAppleImpl::onAudioUnitError(const DeviceErrorApple& error) {
  if (error.event_code == kWarningVolumeTypeSwitch) {
    AudioEventMessage(AudioEventMessage::kWarning, kWarningVolumeTypeSwitch, kDeviceWarningTag)
        << "AudioDevice: volume type switch failed" << " " << error.Description();
  } else if (error.event_code == kWarningSessionCategory) {
    AudioEventMessage(AudioEventMessage::kWarning, kWarningSessionCategory, kDeviceWarningTag)
        << "AudioDevice: restore audio session category failed（iOS）" << " " << error.Description();
  }
}

// Observation is tied to the device given at the start, so it has to move along when capture
// switches to another one.
void ZoCAudioDeviceAppleImpl::onChangeNewCaptureHardwareSuccessfully(const Hardware& hardware) {
  _hardwareObserver->RestartCaptureObservation(hardware);
}

// The same for play, whose observation began in startPlayInternal().
void ZoCAudioDeviceAppleImpl::onChangePlayHardwareSuccessfully(const Hardware& hardware) {
  _hardwareObserver->RestartPlayObservation(hardware);
}

void ZoCAudioDeviceAppleImpl::onHardwarePluggedIn(const Hardware&) {}
void ZoCAudioDeviceAppleImpl::onHardwarePluggedOut(const Hardware&) {}

}  // namespace zomirel::audio
