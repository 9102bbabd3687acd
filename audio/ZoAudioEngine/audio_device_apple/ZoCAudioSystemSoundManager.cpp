/*
 * Runs system-audio loopback by posting work to a queue and passing captured frames straight
 * through on the recorder's thread. The public start, stop and notice methods post tasks that hold
 * the manager weakly, so a task that runs after the manager is gone does nothing. Starting sets up
 * the default-output listener, opens the recorder and begins a volume poll, and stopping undoes
 * these. Frames reach onCaptureData through the callback adapter, and the mutex guards the one
 * field shared between that path and the queue, the loopback callback.
 */
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioSystemSoundManager.h"

#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"

namespace zomirel::audio {

namespace {

// The tag becomes the start of the message text, as in "audio|Warning|local|AudioDevice: start
// ...".
constexpr char kLoopbackWarningTag[] = "audio|Warning|local|";
constexpr char kLoopbackEventTag[] = "audio|Event|local|";
constexpr int32_t kWarningLoopbackStartFailed = 10059;
constexpr int32_t kEventLoopbackVolume = 10057;
constexpr int32_t kStatusPluginAlreadyInstalled = 1;

}  // namespace

std::shared_ptr<ZoCAudioSystemSoundManager> ZoCAudioSystemSoundManager::Create() {
  auto queue = platform::DispatchQueue::CreateSerial(kSystemSoundQueueName);
  if (!queue) return nullptr;
  return CreateWithQueue(std::move(queue));
}

std::shared_ptr<ZoCAudioSystemSoundManager> ZoCAudioSystemSoundManager::CreateWithQueue(
    std::shared_ptr<platform::DispatchQueue> queue) {
  if (!queue) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ZoCAudioSystemSoundManager> manager(new ZoCAudioSystemSoundManager(std::move(queue)));
  // Init has to wait until a shared_ptr owns the object, because weak_from_this() is still empty
  // inside the constructor and the adapter would then have no delegate.
  manager->Init();
  return manager;
}

ZoCAudioSystemSoundManager::ZoCAudioSystemSoundManager(std::shared_ptr<platform::DispatchQueue> queue)
    : _operationsQueue(std::move(queue)) {}

void ZoCAudioSystemSoundManager::Init() {
  _sound_recorder = std::make_unique<SystemSoundRecorderMAC>();
  _recorderCallbackAdapter = AudioHardwareCallbackAdapter::Create(weak_from_this());
  // The recorder gets raw pointers to an object that the adapter owns, so the adapter has to
  // outlive the recorder.
  _sound_recorder->SetCaptureDataCallback(_recorderCallbackAdapter->getCaptureDataCallback());
  _sound_recorder->SetEventCallback(_recorderCallbackAdapter->getEventCallback());
  _outputDeviceListener = std::make_unique<AudioHardwarePropertyObserver>(_operationsQueue);
}

// The recorder is reset by hand because it is declared before the adapter. Members are destroyed
// in reverse order, so the adapter would otherwise go first.
ZoCAudioSystemSoundManager::~ZoCAudioSystemSoundManager() {
  if (_volumeObserver) _volumeObserver->Cancel();
  if (_outputDeviceListener) _outputDeviceListener->Stop();
  // The unit's thread ends before the adapter it calls goes.
  _sound_recorder.reset();
}

void ZoCAudioSystemSoundManager::setSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  _operationsQueue->Async([weak = weak_from_this(), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->_callbackMutex);
    // An empty or expired callback is allowed and makes onCaptureData drop its frames.
    self->_capture_callback = callback;
  });
}

void ZoCAudioSystemSoundManager::startSystemAudioLoopback() {
  _operationsQueue->Async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->StartInternal();
  });
}

void ZoCAudioSystemSoundManager::StartInternal() {
  std::weak_ptr<ZoCAudioSystemSoundManager> weak = weak_from_this();
  _outputDeviceListener->Start(platform::audiohw::kSystemObject,
                               {platform::audiohw::kPropertyDefaultOutputDevice, platform::audiohw::kScopeGlobal, 0},
                               [weak](uint32_t, const std::vector<platform::audiohw::PropertyAddress>&) {
                                 if (auto self = weak.lock()) self->onSystemDefaultOutputDeviceChanged();
                               });
  // A failed open is reported as a warning and does not end the start. The volume timer still
  // runs, and PollVolume returns early as long as nothing is captured.
  const DeviceErrorApple result = _sound_recorder->OpenCapture();
  if (result.error_code != 0) {
    AudioEventMessage(AudioEventMessage::kWarning, kWarningLoopbackStartFailed, kLoopbackWarningTag)
        << "AudioDevice: start audio plugin capture failed" << " " << result.Description();
  }
  // A repeated start keeps the running timer and its last known volume.
  if (_volumeObserver) return;
  // Read before the timer starts, so that the first poll compares with the real volume and not
  // with the initial 0, which would look like a change.
  _captureVolume = getCurrentCaptureVolume();
  _volumeObserver = platform::DispatchTimer::Create(_operationsQueue);
  _volumeObserver->Start(0, kVolumePollMs, kVolumePollMs, [weak] {
    if (auto self = weak.lock()) self->PollVolume();
  });
}

void ZoCAudioSystemSoundManager::PollVolume() {
  if (!isCapturing()) return;
  const int32_t volume = getCurrentCaptureVolume();
  if (volume == _captureVolume) return;
  AudioEventMessage(AudioEventMessage::kEvent, kEventLoopbackVolume, kLoopbackEventTag)
      << "AudioDevice: set system loopback hardware capture volume" << " " << volume;
  _captureVolume = volume;
}

void ZoCAudioSystemSoundManager::stopSystemAudioLoopback() {
  _operationsQueue->Async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->StopInternal();
  });
}

// Listening ends before CloseCapture hands the default output back, so that this switch is not
// taken for a new choice by the user.
void ZoCAudioSystemSoundManager::StopInternal() {
  _outputDeviceListener->Stop();
  if (_volumeObserver) {
    _volumeObserver->Cancel();
    // Cleared so that the next StartInternal creates a new timer and reads a new starting volume.
    _volumeObserver.reset();
  }
  _sound_recorder->CloseCapture();
}

void ZoCAudioSystemSoundManager::notifyAudioPluginInstallStatus(int32_t status) {
  _operationsQueue->Async([weak = weak_from_this(), status] {
    auto self = weak.lock();
    if (self && status == kStatusPluginAlreadyInstalled) self->_sound_recorder->SaveMuteStateBeforeSetVirtualDevice();
  });
}

void ZoCAudioSystemSoundManager::onSystemDefaultOutputDeviceChanged() {
  _operationsQueue->Async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_sound_recorder->OnSystemOutputDeviceChanged();
  });
}

void ZoCAudioSystemSoundManager::onVirtualDeviceSampleChanged() {
  _operationsQueue->Async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_sound_recorder->OnVirtualDeviceSampleRateChanged();
  });
}

// A volume that cannot be read counts as 100 percent, so callers get no separate error value.
int32_t ZoCAudioSystemSoundManager::getCurrentCaptureVolume() {
  int32_t percent = 0;
  return _sound_recorder->GetVirtualOutputVolume(&percent) ? percent : kUnreadableVolume;
}

void ZoCAudioSystemSoundManager::onCaptureData(AudioFrame* frame) {
  std::shared_ptr<AudioDeviceCapCallback> callback;
  {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    // The strong reference keeps the callback alive during the call below. The call is made after
    // the lock is released, so a slow callback does not block the task that replaces it.
    callback = _capture_callback.lock();
  }
  if (callback) callback->OnCaptureData(frame);
}

}  // namespace zomirel::audio
