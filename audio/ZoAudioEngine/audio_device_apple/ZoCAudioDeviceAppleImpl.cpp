#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"

#include <future>
#include <cstring>
#include <string>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

namespace {

constexpr char kDeviceLogTagImpl[] = "AudioEngine:Device";
constexpr char kDeviceEventTag[] = "audio|Event|local|";
constexpr char kDeviceWarningTag[] = "audio|Warning|local|";
constexpr int32_t kEventCaptureStarted = 2027;
constexpr int32_t kEventCaptureStopped = 2029;
constexpr int32_t kEventPlayStarted = 10004;
constexpr int32_t kEventPlayStopped = 10005;
constexpr int32_t kWarningStartCaptureFailed = 10046;
constexpr int32_t kWarningStopCaptureFailed = 10047;
constexpr int32_t kWarningStartPlayFailed = 10048;
constexpr int32_t kWarningStopPlayFailed = 10049;
constexpr int32_t kWarningSessionCategory = 10050;
constexpr int32_t kWarningVolumeTypeSwitch = 10054;

}  // namespace

std::shared_ptr<ZoCAudioDeviceAppleImpl> ZoCAudioDeviceAppleImpl::Create() {
  std::shared_ptr<ZoCAudioDeviceAppleImpl> device(new ZoCAudioDeviceAppleImpl());
  if (!device->Init()) return nullptr;
  return device;
}

bool ZoCAudioDeviceAppleImpl::Init() {
  _operationsQueue = platform::DispatchQueue::CreateSerial(kAudioDeviceQueueName);
  _capturePostprocessor = Ulvo3AProcessor::Create();
  if (!_operationsQueue || !_capturePostprocessor) return false;
  _capturePostprocessor->setProcessedDataDelegate(weak_from_this());
  _hardwareManager = HardwareManager::Create();
  _audioHardwareCallbackAdapter = AudioHardwareCallbackAdapter::Create(weak_from_this());
  _hardwareManager->SetCaptureDataCallback(_audioHardwareCallbackAdapter->getCaptureDataCallback());
  _hardwareManager->SetPlayDataCallback(_audioHardwareCallbackAdapter->getPlayDataCallback());
  _hardwareManager->SetEventCallback(_audioHardwareCallbackAdapter->getEventCallback());
  _Ulvo3AStrategy = std::make_unique<Ulvo3AStrategy>();
  _captureGuard = std::make_unique<AudioDeviceCaptureGuard>();
  _audioCaptureGuardCallbackAdapter = AudioCaptureGuardCallbackAdapter::Create(weak_from_this());
  _captureGuard->SetCallback(_audioCaptureGuardCallbackAdapter->getCallback());
  return true;
}

ZoCAudioDeviceAppleImpl::~ZoCAudioDeviceAppleImpl() {
  // The units' threads stop before the parts they call into go; the queue's
  // thread is joined before the rest.
  if (_hardwareManager) {
    _hardwareManager->StopCapture();
    _hardwareManager->StopPlay();
  }
  if (_captureGuard) _captureGuard->Stop();
  _operationsQueue.reset();
  _captureGuard.reset();
  _capturePostprocessor.reset();
  _hardwareManager.reset();
}

bool ZoCAudioDeviceAppleImpl::WaitUntilIdle(std::chrono::milliseconds limit) {
  auto marker = std::make_shared<std::promise<void>>();
  std::future<void> done = marker->get_future();
  _operationsQueue->Async([marker] { marker->set_value(); });
  if (done.wait_for(limit) != std::future_status::ready) return false;
  return _capturePostprocessor->asyncProcessor()->WaitUntilIdle(limit);
}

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

std::shared_ptr<AudioDeviceCapCallback> ZoCAudioDeviceAppleImpl::CaptureCallback() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _dataCaptureCallback.lock();
}

std::shared_ptr<AudioDevicePlayCallback> ZoCAudioDeviceAppleImpl::PlayCallback() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _dataPlayCallback.lock();
}

std::shared_ptr<AudioPlayPreprocessor> ZoCAudioDeviceAppleImpl::PlayPreprocessor() {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  return _playPreprocessor;
}

void ZoCAudioDeviceAppleImpl::startCapture(int32_t sample_rate, int32_t channels) {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "startCapture:channels:");
  _operationsQueue->Async([weak = weak_from_this(), sample_rate, channels] {
    auto self = weak.lock();
    if (!self || self->_isCaptureStarted.load()) return;
    DeviceErrorApple result = self->startCaptureInternal(sample_rate, channels);
    if (result.error_code == 0) return;
    result.detail += self->_hardwareManager->GetCaptureHardwareDescription();
    AudioEventMessage(AudioEventMessage::kWarning, kWarningStartCaptureFailed, kDeviceWarningTag)
        << "AudioDevice: start capture device failed" << " " << result.Description();
  });
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::startCaptureInternal(int32_t sample_rate, int32_t channels) {
  if (_isCaptureStarted.load()) {
    ZOC_LOGW("%s capture has be started, ignore!", kDeviceLogTagImpl);
    return {};
  }
  _isCaptureStarted.store(true);
  _isFirstDataCaptured.store(false);
  _startCaptureTime = zof_gettickcount();
  _captureDataDescription = {sample_rate, channels, 16};
  _capturePostprocessor->start(&_captureDataDescription);
  return _hardwareManager->StartCapture();
}

void ZoCAudioDeviceAppleImpl::stopCapture() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "stopCapture");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->stopCaptureInternal();
    const std::string description = self->_hardwareManager->GetCaptureHardwareDescription();
    if (result.error_code != 0) {
      result.detail += description;
      AudioEventMessage(AudioEventMessage::kWarning, kWarningStopCaptureFailed, kDeviceWarningTag)
          << "AudioDevice: stop capture device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventCaptureStopped, kDeviceEventTag)
        << "AudioDevice: stop capture device success" << " " << description;
  });
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::stopCaptureInternal() {
  if (!_isCaptureStarted.load()) {
    ZOC_LOGW("%s capture has be stopped, ignore!", kDeviceLogTagImpl);
    return {};
  }
  _isCaptureStarted.store(false);
  DeviceErrorApple result = _hardwareManager->StopCapture();
  _capturePostprocessor->stop();
  _captureGuard->Stop();
  _Ulvo3AStrategy->reset();
  _captureDataDescription = {};
  return result;
}

void ZoCAudioDeviceAppleImpl::startPlay() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "startPlay");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->startPlayInternal();
    if (result.error_code == 0) return;
    result.detail += self->_hardwareManager->GetPlayHardwareDescription();
    AudioEventMessage(AudioEventMessage::kWarning, kWarningStartPlayFailed, kDeviceWarningTag)
        << "AudioDevice: start play device failed" << " " << result.Description();
  });
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::startPlayInternal() {
  if (_isPlayStarted.load()) {
    ZOC_LOGW("%s play has be started, ignore!", kDeviceLogTagImpl);
    return {};
  }
  auto preprocessor = std::make_shared<AudioPlayPreprocessor>();
  preprocessor->setDelegate(weak_from_this());
  {
    std::lock_guard<std::mutex> lock(_callbacksMutex);
    _playPreprocessor = std::move(preprocessor);
  }
  _isFirstDataPlayed.store(false);
  _isPlayStarted.store(true);
  return _hardwareManager->StartPlay();
}

void ZoCAudioDeviceAppleImpl::stopPlay() {
  ZOC_LOGI("%s public api call : %s", kDeviceLogTagImpl, "stopPlay");
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result = self->stopPlayInternal();
    const std::string description = self->_hardwareManager->GetPlayHardwareDescription();
    if (result.error_code != 0) {
      result.detail += description;
      AudioEventMessage(AudioEventMessage::kWarning, kWarningStopPlayFailed, kDeviceWarningTag)
          << "AudioDevice: stop play device failed" << " " << result.Description();
      return;
    }
    AudioEventMessage(AudioEventMessage::kEvent, kEventPlayStopped, kDeviceEventTag)
        << "AudioDevice: stop play device success" << " " << description;
  });
}

DeviceErrorApple ZoCAudioDeviceAppleImpl::stopPlayInternal() {
  if (!_isPlayStarted.load()) {
    ZOC_LOGW("%s play has be stopped, ignore!", kDeviceLogTagImpl);
    return {};
  }
  _isPlayStarted.store(false);
  return _hardwareManager->StopPlay();
}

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

Ulvo3AStrategyFactors ZoCAudioDeviceAppleImpl::getUlvo3AStrategyFactors() {
  Ulvo3AStrategyFactors factors;
  factors.isPlayStarted = _isPlayStarted.load();
  factors.isCaptureStarted = _isCaptureStarted.load();
  factors.hardwareState = _hardwareManager->GetHardwareState();
  return factors;
}

Ulvo3AStrategyResult ZoCAudioDeviceAppleImpl::getUlvo3AStrategyResult() { return onGet3AStrategy(); }

Ulvo3AStrategyResult ZoCAudioDeviceAppleImpl::onGet3AStrategy() {
  if (!_Ulvo3AStrategy) return {};
  const Ulvo3AStrategyFactors factors = getUlvo3AStrategyFactors();
  return _Ulvo3AStrategy->getResult(&factors);
}

void ZoCAudioDeviceAppleImpl::onCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (!_isCaptureStarted.load()) {
    if (frame->buffer != nullptr && frame->data_size > 0) std::memset(frame->buffer, 0, static_cast<size_t>(frame->data_size));
    return;
  }
  uint8_t* const entry_buffer = frame->buffer;
  const int32_t entry_size = frame->data_size;
  _capturePostprocessor->processCaptureData(frame);
  if (!_isFirstDataCaptured.load()) captureStartSuccessfully();
  if (frame->data_size != entry_size) frame->data_size = entry_size;
  if (entry_buffer != nullptr && entry_size > 0) std::memset(entry_buffer, 0, static_cast<size_t>(entry_size));
}

void ZoCAudioDeviceAppleImpl::captureStartSuccessfully() {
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
    if (self->_isCaptureStarted.load()) self->startCaptureGuard();
  });
}

void ZoCAudioDeviceAppleImpl::startCaptureGuard() {
  _captureGuard->SetConfig(kCaptureGuardIntervalMs, kCaptureGuardThresholdMs);
  _captureGuard->StartCaptureGuard(_captureDataDescription.sample_rate, _captureDataDescription.channels,
                                   _captureDataDescription.bits);
}

void ZoCAudioDeviceAppleImpl::onSend3AProcessedData(AudioFrame* frame) {
  if (frame == nullptr || !_isCaptureStarted.load()) return;
  _captureGuard->FeedCaptureData(frame->sample_rate, frame->channels, frame->bits);
  if (auto callback = CaptureCallback()) callback->OnCaptureData(frame);
}

void ZoCAudioDeviceAppleImpl::onCaptureGuardAudioData(AudioFrame* frame) {
  if (frame == nullptr || !_isCaptureStarted.load()) return;
  if (auto callback = CaptureCallback()) callback->OnCaptureData(frame);
}

void ZoCAudioDeviceAppleImpl::onGetDatatoPlay(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (_isPlayStarted.load()) {
    if (frame->buffer != nullptr && frame->capacity > 0) std::memset(frame->buffer, 0, static_cast<size_t>(frame->capacity));
    if (auto preprocessor = PlayPreprocessor()) preprocessor->getData(frame);
  }
  if (_isFirstDataPlayed.load()) return;
  _operationsQueue->Async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->_isFirstDataPlayed.load()) return;
    self->_isFirstDataPlayed.store(true);
    AudioEventMessage(AudioEventMessage::kEvent, kEventPlayStarted, kDeviceEventTag)
        << "AudioDevice: start play device success" << " " << self->_hardwareManager->GetPlayHardwareDescription();
    self->_hardwareManager->NotifyFirstData(false);
  });
}

void ZoCAudioDeviceAppleImpl::onGetDataToPlayPreprocess(AudioFrame* frame) {
  if (frame == nullptr || !_isPlayStarted.load()) return;
  if (auto callback = PlayCallback()) callback->OnGetDataToPlay(frame);
  if (_isCaptureStarted.load()) _capturePostprocessor->receivePlayedData(frame);
}

void ZoCAudioDeviceAppleImpl::onAudioUnitEvent(const DeviceErrorApple& event) {
  if (event.event_code == kEventCaptureStarted && _isCaptureStarted.load() && _isFirstDataCaptured.load()) {
    _capturePostprocessor->reset();
  }
}

void ZoCAudioDeviceAppleImpl::onAudioUnitError(const DeviceErrorApple& error) {
  if (error.event_code == kWarningVolumeTypeSwitch) {
    AudioEventMessage(AudioEventMessage::kWarning, kWarningVolumeTypeSwitch, kDeviceWarningTag)
        << "AudioDevice: volume type switch failed" << " " << error.Description();
  } else if (error.event_code == kWarningSessionCategory) {
    AudioEventMessage(AudioEventMessage::kWarning, kWarningSessionCategory, kDeviceWarningTag)
        << "AudioDevice: restore audio session category failed（iOS）" << " " << error.Description();
  }
}

void ZoCAudioDeviceAppleImpl::onChangeNewCaptureHardwareSuccessfully(const Hardware&) {}
void ZoCAudioDeviceAppleImpl::onChangePlayHardwareSuccessfully(const Hardware&) {}
void ZoCAudioDeviceAppleImpl::onHardwarePluggedIn(const Hardware&) {}
void ZoCAudioDeviceAppleImpl::onHardwarePluggedOut(const Hardware&) {}

}  // namespace zomirel::audio
