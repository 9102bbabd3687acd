// The engine's device calls: the device manager, made once on first use and
// forwarded to from the caller's thread, and the cameras plugged in and
// removed while the engine runs.
#include <any>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/ZoCAudioVolumeEvaluator.h"
#include "api/qumo/device/ZoCDeviceManager.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/capture/CameraDevice.h"

namespace zomirel::api {

namespace {

// Sentinel returned by _typeOfDevice when a notification is not about a camera or carries no id.
// Both hot-plug handlers return on it before anything is queued or logged.
constexpr int64_t kDeviceTypeNone = -1;
// Passed to the delegate as the last argument of onDevice: 0 when a camera has gone, 1 when one
// has been added.
constexpr int64_t kDeviceStateRemoved = 0;
constexpr int64_t kDeviceStateAdded = 1;

// The device tests' side of the engine's volume evaluator, whose calls run
// on the engine queue as the manager's do.
class EvaluatorDeviceTests final : public ZoIDeviceTestVolumes {
 public:
  // Shares ownership of the evaluator, so it stays alive for as long as the manager holds this
  // adapter.
  explicit EvaluatorDeviceTests(std::shared_ptr<ZoCAudioVolumeEvaluator> evaluator)
      : evaluator_(std::move(evaluator)) {}
  void startMicTestOnTimer(std::function<void(int64_t)> onLevel) override {
    evaluator_->startMicTestOnTimer(std::move(onLevel));
  }
  void stopMicTest() override { evaluator_->stopMicTest(); }
  void startSpeakerTestOnTimer(std::function<void(int64_t)> onLevel) override {
    evaluator_->startSpeakerTestOnTimer(std::move(onLevel));
  }
  void stopSpeakerTest() override { evaluator_->stopSpeakerTest(); }

 private:
  const std::shared_ptr<ZoCAudioVolumeEvaluator> evaluator_;
};

// The pointer form of any_cast gives null on a type mismatch instead of throwing. A notification
// whose object is not a std::string therefore yields an empty id, which _typeOfDevice turns into
// kDeviceTypeNone.
std::string NotifiedDeviceId(const platform::Notification& notification) {
  const std::string* id = std::any_cast<std::string>(&notification.object);
  return id ? *id : std::string();
}

}  // namespace

// Builds the manager on the first call from whichever thread gets here first. Other callers block
// in call_once until the setup is done, then read the same pointer. The forwarding methods below
// all come through here, so any of them may be the one that creates it.
std::shared_ptr<ZoCDeviceManager> QumoEngine::deviceManager() {
  // Two threads making their first device call at once get the same manager.
  std::call_once(device_manager_once_, [this] {
    // Both queues are handed over at this moment. An application that wants device callbacks on
    // its own queue has to set that queue before its first device call, because a later change
    // does not reach this manager.
    auto manager = std::make_shared<ZoCDeviceManager>(queue_, delegateQueue());
    manager->setCapture(capture_);
    manager->setAudioEngine(audioEngine());
    // Volumes set on the engine win over its own evaluator, which is wrapped only when none were
    // set. With neither, the manager is given null. This choice is made once, so a replacement
    // must be in place before the first device call.
    std::shared_ptr<ZoIDeviceTestVolumes> volumes = device_test_volumes_;
    if (!volumes && volume_evaluator_) volumes = std::make_shared<EvaluatorDeviceTests>(volume_evaluator_);
    manager->setVolumeEvaluator(std::move(volumes));
    manager->setAudioEffectManager(audioEffectManager());
    manager->setCameraSources(services_.camera_sources);
    // Stored last, after every setter has run, so device_manager_ never points to a
    // half-configured manager.
    device_manager_ = std::move(manager);
  });
  return device_manager_;
}

std::shared_ptr<ZoDeviceManager> QumoEngine::getDeviceManager() { return deviceManager(); }

std::vector<ZoMediaDeviceInfo> QumoEngine::getMicDevicesList() { return deviceManager()->getMicDevicesList(); }

ZoMediaDeviceInfo QumoEngine::getCurrentMicDevice() { return deviceManager()->getCurrentMicDevice(); }

// The manager's setter reports nothing back here, so 0 means only that the call was forwarded, not
// that the device was found or selected. The speaker setters below follow the same rule.
int32_t QumoEngine::setCurrentMicDevice(const std::string& deviceId) {
  deviceManager()->setCurrentMicDevice(deviceId);
  return 0;
}

void QumoEngine::setCurrentMicDeviceVolume(int64_t volume) { deviceManager()->setCurrentMicDeviceVolume(volume); }

float QumoEngine::getCurrentMicDeviceVolume() { return deviceManager()->getCurrentMicDeviceVolume(); }

int64_t QumoEngine::setCurrentMicDeviceMute(bool mute) { return deviceManager()->setCurrentMicDeviceMute(mute); }

bool QumoEngine::getCurrentMicDeviceMute() { return deviceManager()->getCurrentMicDeviceMute(); }

std::vector<ZoMediaDeviceInfo> QumoEngine::getSpeakerDevicesList() { return deviceManager()->getSpeakerDevicesList(); }

ZoMediaDeviceInfo QumoEngine::getCurrentSpeakerDevice() { return deviceManager()->getCurrentSpeakerDevice(); }

int32_t QumoEngine::setCurrentSpeakerDevice(const std::string& deviceId) {
  deviceManager()->setCurrentSpeakerDevice(deviceId);
  return 0;
}

float QumoEngine::getCurrentSpeakerDeviceVolume() { return deviceManager()->getCurrentSpeakerDeviceVolume(); }

int32_t QumoEngine::setCurrentSpeakerDeviceVolume(int64_t volume) {
  deviceManager()->setCurrentSpeakerDeviceVolume(volume);
  return 0;
}

int64_t QumoEngine::setCurrentSpeakerDeviceMute(bool mute) {
  return deviceManager()->setCurrentSpeakerDeviceMute(mute);
}

bool QumoEngine::getCurrentSpeakerDeviceMute() { return deviceManager()->getCurrentSpeakerDeviceMute(); }

int64_t QumoEngine::startMicDeviceTest(int64_t interval, ZoMicTestBlock testEcho) {
  return deviceManager()->startMicDeviceTest(interval, std::move(testEcho));
}

int64_t QumoEngine::stopMicDeviceTest() { return deviceManager()->stopMicDeviceTest(); }

int64_t QumoEngine::startSpeakerDeviceTest(const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged) {
  return deviceManager()->startSpeakerDeviceTest(audioFilePath, std::move(onVolumeChanged));
}

int64_t QumoEngine::stopSpeakerDeviceTest() { return deviceManager()->stopSpeakerDeviceTest(); }

void QumoEngine::startCameraDeviceTestInView(std::shared_ptr<platform::View> view) {
  deviceManager()->startCameraDeviceTest(std::move(view));
}

void QumoEngine::stopCameraDeviceTest() { deviceManager()->stopCameraDeviceTest(); }

std::vector<ZoMediaDeviceInfo> QumoEngine::getCameraDevicesList() { return deviceManager()->getCameraDevicesList(); }

ZoMediaDeviceInfo QumoEngine::getCurrentCameraDevice() { return deviceManager()->getCurrentCameraDevice(); }

// ---- cameras plugged in and removed ----

void QumoEngine::observeCaptureDevices() {
  // The returned handle is kept until stopObservingCaptureDevices resets it. The service is
  // optional, and the handle itself may be null.
  if (services_.watch_cameras) camera_watch_ = services_.watch_cameras();
  // The engine must already be owned by a shared_ptr, since weak_from_this is empty before that
  // and the observers would then do nothing. Holding it weakly keeps the notification center from
  // prolonging the engine's life.
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  auto& center = platform::NotificationCenter::Default();
  device_connected_observer_ = center.AddObserver(platform::capture::kCameraWasConnectedNotification,
                                                  [weak](const platform::Notification& notification) {
                                                    if (auto engine = weak.lock()) engine->onDeviceWasConnected(notification);
                                                  });
  device_disconnected_observer_ = center.AddObserver(
      platform::capture::kCameraWasDisconnectedNotification, [weak](const platform::Notification& notification) {
        if (auto engine = weak.lock()) engine->onDeviceWasDisconnected(notification);
      });
}

void QumoEngine::stopObservingCaptureDevices() {
  auto& center = platform::NotificationCenter::Default();
  // An id of 0 means no observer is registered. The ids are zeroed after removal, so a second
  // call, or a call without a matching observeCaptureDevices, removes nothing.
  if (device_connected_observer_) center.RemoveObserver(device_connected_observer_);
  if (device_disconnected_observer_) center.RemoveObserver(device_disconnected_observer_);
  device_connected_observer_ = 0;
  device_disconnected_observer_ = 0;
  camera_watch_.reset();
}

// Gives the camera type only when the media type is video and the id is not empty. A notification
// with a good id but no media type, as a stream that lost its device posts, comes out as -1.
int64_t QumoEngine::_typeOfDevice(const platform::Notification& notification) {
  auto it = notification.user_info.find(platform::capture::kCaptureDeviceMediaTypeKey);
  const bool video = it != notification.user_info.end() && it->second == platform::capture::kCaptureDeviceMediaTypeVideo;
  return video && !NotifiedDeviceId(notification).empty() ? ZoMediaDeviceTypeVideoCamera : kDeviceTypeNone;
}

void QumoEngine::onDeviceWasDisconnected(const platform::Notification& notification) {
  const int64_t type = _typeOfDevice(notification);
  if (type == kDeviceTypeNone) return;
  const std::string deviceId = NotifiedDeviceId(notification);
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  // Id and type are copied into the block because the notification is only borrowed for the length
  // of this call. The weak pointer lets the block do nothing if the engine has gone before it
  // runs.
  asyncRunOnDelegateQueue([weak, deviceId, type] {
    auto self = weak.lock();
    if (!self) return;
    // The camera in use went away: the module moves to the default camera
    // before the application hears of the removal.
    if (type == ZoMediaDeviceTypeVideoCamera && self->capture_) {
      auto current = self->capture_->currentCamera();
      // Only the loss of the camera in use triggers a switch. With camera A in use, removing B
      // skips this and goes straight to the report.
      if (current && current->uniqueID() == deviceId) {
        auto& sources = self->services_.camera_sources;
        // Without a default camera source, or when that source finds no camera, the module is
        // given null and is left without a camera.
        self->capture_->setCurrentCamera(sources.default_camera ? sources.default_camera() : nullptr);
      }
    }
    // Read when the block runs, so a delegate set in the meantime gets the report.
    // onDeviceWasConnected instead picks its delegate when the notification arrives.
    auto delegate = self->currentDelegate();
    if (delegate && delegate->implements(QumoCloudDelegate::Method::onDevice)) {
      delegate->onDevice(deviceId, type, kDeviceStateRemoved);
    }
  });
  QUMO_ENGINE_LOG(kZoLogInfo, "onDeviceWasDisconnected deviceId:%s self:%p", deviceId.c_str(),
                  static_cast<void*>(this));
}

void QumoEngine::onDeviceWasConnected(const platform::Notification& notification) {
  const int64_t type = _typeOfDevice(notification);
  if (type == kDeviceTypeNone) return;
  const std::string deviceId = NotifiedDeviceId(notification);
  // An added camera is only announced, never chosen.
  auto delegate = currentDelegate();
  if (delegate && delegate->implements(QumoCloudDelegate::Method::onDevice)) {
    // The block owns the delegate and copies of the values, so it needs nothing from the engine
    // when it runs.
    asyncRunOnDelegateQueue([delegate, deviceId, type] { delegate->onDevice(deviceId, type, kDeviceStateAdded); });
  }
  QUMO_ENGINE_LOG(kZoLogInfo, "onDeviceWasConnected deviceId:%s self:%p", deviceId.c_str(), static_cast<void*>(this));
}

}  // namespace zomirel::api
