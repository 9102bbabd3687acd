/*
 * Lists, selects and adjusts microphones, speakers and cameras, and runs a test for each kind. The
 * calls that take a type pass on to one method per kind, and microphone and speaker then share one
 * path into the audio engine. Getters and mute work directly on the calling thread, while device
 * switches, volume changes and the tests' evaluator and capture work are posted to queue_. Levels
 * travel back from the evaluator's timer to the application through the delegate queue. The
 * setters and test methods return 0 whatever happens, so the result does not tell whether anything
 * changed.
 */
#include "api/qumo/device/ZoCDeviceManager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/DispatchQueue.h"
#include "platform/capture/CameraDevice.h"

// A macro so that __LINE__ and __FUNCTION__ name the place of use; for text logged through apiLog
// that place is apiLog itself.
#define DEVICE_MANAGER_LOG(level, ...) \
  zof_logger_print((level), "ZoDeviceManager", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zomirel::api {

namespace {

constexpr uint32_t kDeviceManagerOnlineLogLevel = 1;
constexpr int64_t kMaxDeviceVolume = 100;

const char* BoolText(bool value) { return value ? "1" : "0"; }

// Clamped in 64 bits before narrowing, so a huge value cannot wrap: 150 becomes 100 and -5 becomes
// 0.
int32_t ClampedDeviceVolume(int64_t volume) {
  return static_cast<int32_t>(std::clamp<int64_t>(volume, 0, kMaxDeviceVolume));
}

ZoMediaDeviceInfo CameraInfo(const std::shared_ptr<platform::capture::CameraDevice>& device) {
  ZoMediaDeviceInfo info;
  info.type = ZoMediaDeviceTypeVideoCamera;
  // Without a device the result still carries the camera type, and nothing is filled in for id or
  // name.
  if (device) {
    info.deviceId = device->uniqueID();
    info.deviceName = device->localizedName();
  }
  return info;
}

}  // namespace

ZoCDeviceManager::ZoCDeviceManager(std::shared_ptr<QumoDispatchQueue> queue,
                                   std::shared_ptr<QumoDispatchQueue> delegateQueue)
    : queue_(std::move(queue)), delegate_queue_(std::move(delegateQueue)) {}

std::vector<ZoMediaDeviceInfo> ZoCDeviceManager::convertToZoMediaDeviceInfoArray(
    const std::vector<_AudioDeviceInfo>& list, ZoMediaDeviceType type) {
  std::vector<ZoMediaDeviceInfo> out;
  out.reserve(list.size());
  for (const auto& device : list) out.push_back(convertToZoMediaDeviceInfo(device, type));
  return out;
}

ZoMediaDeviceInfo ZoCDeviceManager::convertToZoMediaDeviceInfo(const _AudioDeviceInfo& device,
                                                               ZoMediaDeviceType type) {
  ZoMediaDeviceInfo info;
  info.type = type;
  // The engine's numeric id travels as decimal text, 42 as "42"; AudioDeviceIdValue turns it back
  // when the application selects a device.
  info.deviceId = std::to_string(device.device_id);
  info.deviceName = device.name;
  return info;
}

void ZoCDeviceManager::apiLog(const std::string& text, bool toOnlineLog) const {
  if (!toOnlineLog) {
    DEVICE_MANAGER_LOG(kZoLogInfo, "%s %s", kLogTag, text.c_str());
    return;
  }
  // The online line also carries this object's address, which tells several managers apart in one
  // log.
  const std::string line = StringFormat("%s self:%p", text.c_str(), static_cast<const void*>(this));
  mirel::monitor::OnlineLog(kDeviceManagerOnlineLogLevel, line.c_str(), nullptr, 0, kLogTag);
}

void ZoCDeviceManager::dispatchOnQueue(const std::shared_ptr<QumoDispatchQueue>& queue, Block block, bool isAsync) {
  // Without a queue the block runs at once on the caller's thread, even when isAsync is true, and
  // has finished when this returns.
  if (!queue) {
    block(*this);
    return;
  }
  // Queued work does not extend the manager's life: a block whose turn comes after the manager is
  // gone is skipped. While a block runs, the locked pointer keeps the manager alive, so the block
  // may use the reference freely.
  std::weak_ptr<ZoCDeviceManager> weak = weak_from_this();
  auto wrapper = [weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  };
  if (isAsync) {
    queue->Async(std::move(wrapper));
  } else {
    // Waits for the block, so on a serial queue this branch must not be taken from work already
    // running on that queue. The callers here all pass true.
    queue->Sync(wrapper);
  }
}

void ZoCDeviceManager::runOnDelegateQueue(std::function<void()> block) {
  // Unlike dispatchOnQueue, a missing queue means the block is discarded, so without a delegate
  // queue the test callbacks are not called.
  if (delegate_queue_) delegate_queue_->Async(std::move(block));
}

// Reads a leading number and never fails: " +42" gives 42, "12abc" gives 12, and text without a
// number gives 0. Values outside 32 bits stop at the nearest limit.
int32_t ZoCDeviceManager::AudioDeviceIdValue(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n')) ++start;
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
  if (start < text.size() && text[start] == '+') ++start;
  int64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // On overflow from_chars leaves value untouched, so the sign has to be taken from the text to
  // choose the limit.
  if (error == std::errc::result_out_of_range) {
    return (first != last && *first == '-') ? std::numeric_limits<int32_t>::min()
                                            : std::numeric_limits<int32_t>::max();
  }
  if (error != std::errc() || end == first) return 0;
  // Catches numbers that fit 64 bits but not 32: 3000000000 becomes 2147483647.
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void ZoCDeviceManager::setDelegate(std::weak_ptr<ZoDeviceManagerDelegate> delegate) {
  // The setter and the getter may run on different threads, and a weak_ptr must not be written
  // while another thread reads it.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZoDeviceManagerDelegate> ZoCDeviceManager::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Hands out a strong pointer, so the delegate stays alive for the caller after the mutex is
  // released; null when none is set or it is already gone.
  return delegate_.lock();
}

// ---- by type ----

std::optional<std::vector<ZoMediaDeviceInfo>> ZoCDeviceManager::getDevicesList(ZoMediaDeviceType type) {
  switch (type) {
    case ZoMediaDeviceTypeAudioInput:
      return getMicDevicesList();
    case ZoMediaDeviceTypeAudioOutput:
      return getSpeakerDevicesList();
    case ZoMediaDeviceTypeVideoCamera:
      return getCameraDevicesList();
    default:
      // nullopt marks a type that is not handled, as opposed to an empty list for a handled type
      // without devices.
      return std::nullopt;
  }
}

int64_t ZoCDeviceManager::setCurrentDevice(ZoMediaDeviceType type, const std::string& deviceId) {
  apiLog(StringFormat("setCurrentDevice type:%ld, deviceId:%s", static_cast<long>(type),
                      deviceId.empty() ? "(null)" : deviceId.c_str()),
         true);
  // Must come before the switch: AudioDeviceIdValue would read an empty id as 0 and ask the engine
  // for device 0.
  if (deviceId.empty()) return 0;
  switch (type) {
    case ZoMediaDeviceTypeAudioInput:
      return setCurrentMicDevice(deviceId);
    case ZoMediaDeviceTypeAudioOutput:
      return setCurrentSpeakerDevice(deviceId);
    case ZoMediaDeviceTypeVideoCamera:
      return setCurrentCameraDevice(deviceId);
    default:
      return 0;
  }
}

std::optional<ZoMediaDeviceInfo> ZoCDeviceManager::getCurrentDevice(ZoMediaDeviceType type) {
  switch (type) {
    case ZoMediaDeviceTypeAudioInput:
      return getCurrentMicDevice();
    case ZoMediaDeviceTypeAudioOutput:
      return getCurrentSpeakerDevice();
    case ZoMediaDeviceTypeVideoCamera:
      return getCurrentCameraDevice();
    default:
      return std::nullopt;
  }
}

int64_t ZoCDeviceManager::setCurrentDeviceVolume(int64_t volume, ZoMediaDeviceType type) {
  apiLog(StringFormat("setCurrentDeviceVolume type:%ld, volume:%ld", static_cast<long>(type),
                      static_cast<long>(volume)));
  if (type == ZoMediaDeviceTypeAudioInput) return setCurrentMicDeviceVolume(volume);
  if (type == ZoMediaDeviceTypeAudioOutput) return setCurrentSpeakerDeviceVolume(volume);
  // Cameras have no volume, so their type and unknown ones end here without effect.
  return 0;
}

int64_t ZoCDeviceManager::getCurrentDeviceVolume(ZoMediaDeviceType type) {
  float volume = 0;
  if (type == ZoMediaDeviceTypeAudioInput) volume = getCurrentMicDeviceVolume();
  if (type == ZoMediaDeviceTypeAudioOutput) volume = getCurrentSpeakerDeviceVolume();
  // Converting NaN or infinity to an integer is undefined, hence the check; the fraction is cut
  // off, so 55.9 would give 55.
  return std::isfinite(volume) ? static_cast<int64_t>(volume) : 0;
}

int64_t ZoCDeviceManager::setCurrentDeviceMute(bool mute, ZoMediaDeviceType type) {
  apiLog(StringFormat("setCurrentDeviceMute type:%ld, mute:%s", static_cast<long>(type), BoolText(mute)));
  if (type == ZoMediaDeviceTypeAudioInput) return setCurrentMicDeviceMute(mute);
  if (type == ZoMediaDeviceTypeAudioOutput) return setCurrentSpeakerDeviceMute(mute);
  return 0;
}

bool ZoCDeviceManager::getCurrentDeviceMute(ZoMediaDeviceType type) {
  if (type == ZoMediaDeviceTypeAudioInput) return getCurrentMicDeviceMute();
  if (type == ZoMediaDeviceTypeAudioOutput) return getCurrentSpeakerDeviceMute();
  return false;
}

// ---- microphones and speakers: one path, the audio engine's capture or
// playout functions by type ----

std::vector<ZoMediaDeviceInfo> ZoCDeviceManager::audioDevicesList(ZoMediaDeviceType type) {
  if (!audio_engine_) return {};
  // Here and in the helpers below, whatever is not the audio input type counts as playout, so
  // callers must sort out cameras beforehand.
  return convertToZoMediaDeviceInfoArray(
      type == ZoMediaDeviceTypeAudioInput ? audio_engine_->GetCapDeviceList() : audio_engine_->GetPlayDeviceList(),
      type);
}

ZoMediaDeviceInfo ZoCDeviceManager::currentAudioDevice(ZoMediaDeviceType type) {
  // Without an engine the answer still has the requested type, with an empty id and name.
  if (!audio_engine_) return ZoMediaDeviceInfo{type, {}, {}};
  return convertToZoMediaDeviceInfo(type == ZoMediaDeviceTypeAudioInput ? audio_engine_->GetCurrentCapDevice()
                                                                        : audio_engine_->GetCurrentPlayDevice(),
                                    type);
}

int64_t ZoCDeviceManager::switchAudioDevice(ZoMediaDeviceType type, const std::string& deviceId) {
  _AudioDeviceInfo device;
  // The id is parsed on the calling thread and is the one field filled in, so the engine gets no
  // device name from here.
  device.device_id = AudioDeviceIdValue(deviceId);
  dispatchOnQueue(
      queue_,
      [type, device](ZoCDeviceManager& self) {
        // Checked when the block runs, not when it is posted, because the engine may have changed
        // in between.
        if (!self.audio_engine_) return;
        if (type == ZoMediaDeviceTypeAudioInput) {
          self.audio_engine_->SwitchCapDevice(device);
        } else {
          self.audio_engine_->SwitchPlayDevice(device);
        }
      },
      true);
  return 0;
}

int64_t ZoCDeviceManager::setAudioDeviceVolume(ZoMediaDeviceType type, int64_t volume) {
  // The block captures the clamped value. Since it is applied later, a volume read right after
  // this call may still be the old one.
  const int32_t clamped = ClampedDeviceVolume(volume);
  dispatchOnQueue(
      queue_,
      [type, clamped](ZoCDeviceManager& self) {
        if (!self.audio_engine_) return;
        if (type == ZoMediaDeviceTypeAudioInput) {
          self.audio_engine_->SetCapDeviceVolume(clamped);
        } else {
          self.audio_engine_->SetPlayDeviceVolume(clamped);
        }
      },
      true);
  return 0;
}

float ZoCDeviceManager::audioDeviceVolume(ZoMediaDeviceType type) {
  if (!audio_engine_) return 0.0f;
  return static_cast<float>(type == ZoMediaDeviceTypeAudioInput ? audio_engine_->GetCapDeviceVolume()
                                                                : audio_engine_->GetPlayDeviceVolume());
}

int64_t ZoCDeviceManager::setAudioDeviceMute(ZoMediaDeviceType type, bool mute) {
  const bool mic = type == ZoMediaDeviceTypeAudioInput;
  apiLog(StringFormat(mic ? "setCurrentMicDeviceMute: %s" : "setCurrentSpeakerDeviceMute: %s", BoolText(mute)), true);
  // Mute is applied on the calling thread, not through queue_, so it has taken its turn when this
  // returns but is not ordered against switches and volume changes still waiting in the queue.
  if (!audio_engine_) return 0;
  if (mic) {
    audio_engine_->SetCapDeviceMute(mute);
  } else {
    audio_engine_->SetPlayDeviceMute(mute);
  }
  return 0;
}

bool ZoCDeviceManager::audioDeviceMute(ZoMediaDeviceType type) {
  if (!audio_engine_) return false;
  return type == ZoMediaDeviceTypeAudioInput ? audio_engine_->GetCapDeviceMute() : audio_engine_->GetPlayDeviceMute();
}

// From here to the camera section each method only fixes the type and forwards to the shared path,
// so a change in behaviour belongs in the helpers above.
std::vector<ZoMediaDeviceInfo> ZoCDeviceManager::getMicDevicesList() {
  return audioDevicesList(ZoMediaDeviceTypeAudioInput);
}
ZoMediaDeviceInfo ZoCDeviceManager::getCurrentMicDevice() { return currentAudioDevice(ZoMediaDeviceTypeAudioInput); }
int64_t ZoCDeviceManager::setCurrentMicDevice(const std::string& deviceId) {
  return switchAudioDevice(ZoMediaDeviceTypeAudioInput, deviceId);
}
int64_t ZoCDeviceManager::setCurrentMicDeviceVolume(int64_t volume) {
  return setAudioDeviceVolume(ZoMediaDeviceTypeAudioInput, volume);
}
float ZoCDeviceManager::getCurrentMicDeviceVolume() { return audioDeviceVolume(ZoMediaDeviceTypeAudioInput); }
int64_t ZoCDeviceManager::setCurrentMicDeviceMute(bool mute) {
  return setAudioDeviceMute(ZoMediaDeviceTypeAudioInput, mute);
}
bool ZoCDeviceManager::getCurrentMicDeviceMute() { return audioDeviceMute(ZoMediaDeviceTypeAudioInput); }

std::vector<ZoMediaDeviceInfo> ZoCDeviceManager::getSpeakerDevicesList() {
  return audioDevicesList(ZoMediaDeviceTypeAudioOutput);
}
ZoMediaDeviceInfo ZoCDeviceManager::getCurrentSpeakerDevice() {
  return currentAudioDevice(ZoMediaDeviceTypeAudioOutput);
}
int64_t ZoCDeviceManager::setCurrentSpeakerDevice(const std::string& deviceId) {
  return switchAudioDevice(ZoMediaDeviceTypeAudioOutput, deviceId);
}
int64_t ZoCDeviceManager::setCurrentSpeakerDeviceVolume(int64_t volume) {
  return setAudioDeviceVolume(ZoMediaDeviceTypeAudioOutput, volume);
}
float ZoCDeviceManager::getCurrentSpeakerDeviceVolume() { return audioDeviceVolume(ZoMediaDeviceTypeAudioOutput); }
int64_t ZoCDeviceManager::setCurrentSpeakerDeviceMute(bool mute) {
  return setAudioDeviceMute(ZoMediaDeviceTypeAudioOutput, mute);
}
bool ZoCDeviceManager::getCurrentSpeakerDeviceMute() { return audioDeviceMute(ZoMediaDeviceTypeAudioOutput); }

// ---- cameras ----

std::vector<ZoMediaDeviceInfo> ZoCDeviceManager::getCameraDevicesList() {
  const auto cameras =
      camera_sources_.camera_list ? camera_sources_.camera_list() : decltype(camera_sources_.camera_list())();
  // An unset source counts as having nothing: no default camera here, an empty list above.
  const auto fallback = camera_sources_.default_camera ? camera_sources_.default_camera() : nullptr;
  std::vector<ZoMediaDeviceInfo> out;
  // One extra place, because the default camera may be missing from the list and is still
  // reported.
  out.reserve(cameras.size() + 1);
  std::string defaultId;
  if (fallback) {
    defaultId = fallback->uniqueID();
    out.push_back(CameraInfo(fallback));
  }
  for (const auto& camera : cameras) {
    // Skips empty entries and the default, which already stands first: with default B and the list
    // A, B, C the result is B, A, C.
    if (!camera || (fallback && camera->uniqueID() == defaultId)) continue;
    out.push_back(CameraInfo(camera));
  }
  return out;
}

int64_t ZoCDeviceManager::setCurrentCameraDevice(const std::string& deviceId) {
  // The lookup runs on the calling thread and just the switch is queued. An id that matches no
  // camera changes nothing and is not reported.
  if (!camera_sources_.camera_list) return 0;
  for (const auto& camera : camera_sources_.camera_list()) {
    if (!camera || camera->uniqueID() != deviceId) continue;
    dispatchOnQueue(
        queue_,
        [camera](ZoCDeviceManager& self) {
          if (self.capture_) self.capture_->setCurrentCamera(camera);
        },
        true);
    break;
  }
  return 0;
}

ZoMediaDeviceInfo ZoCDeviceManager::getCurrentCameraDevice() {
  // With no capture object or no current camera, CameraInfo gets null and answers with the type
  // alone.
  return CameraInfo(capture_ ? capture_->currentCamera() : nullptr);
}

// ---- tests ----

int64_t ZoCDeviceManager::startCameraDeviceTest(std::shared_ptr<platform::View> view) {
  apiLog(StringFormat("startCameraDeviceTest view:%p", static_cast<void*>(view.get())));
  dispatchOnQueue(
      queue_,
      [view](ZoCDeviceManager& self) {
        if (!self.capture_) return;
        // A second start without a stop replaces the view of the first, so that no earlier test
        // view stays attached.
        if (self.preview_test_view_) self.capture_->removeRenderView(self.preview_test_view_);
        self.preview_test_view_ = view;
        self.capture_->addRenderView(view);
        self.capture_->startVideoTest();
      },
      true);
  return 0;
}

int64_t ZoCDeviceManager::stopCameraDeviceTest() {
  apiLog("stopCameraDeviceTest");
  dispatchOnQueue(
      queue_,
      [](ZoCDeviceManager& self) {
        if (!self.capture_) return;
        // The view must be removed before the pointer is reset, since the pointer is what tells
        // the capture object which view to take off.
        self.capture_->removeRenderView(self.preview_test_view_);
        self.preview_test_view_.reset();
        self.capture_->stopVideoTest();
      },
      true);
  return 0;
}

// The interval only decides between starting and stopping the levels; it is not handed to the
// evaluator. Levels arrive at the evaluator's current period, 300 ms unless a volume evaluation
// has set another.
int64_t ZoCDeviceManager::startMicDeviceTest(int64_t interval, ZoMicTestBlock testEcho) {
  apiLog(StringFormat("startMicDeviceTest interval:%ld", static_cast<long>(interval)), true);
  dispatchOnQueue(
      queue_,
      [interval, testEcho = std::move(testEcho)](ZoCDeviceManager& self) {
        if (interval < kMinMicTestIntervalMs) {
          if (self.volume_evaluator_) self.volume_evaluator_->stopMicTest();
          return;
        }
        // Without a callback nobody would receive the levels, so not even the capture test is
        // started.
        if (!testEcho) return;
        if (self.capture_) self.capture_->startAudioCaptureTest();
        // The capture test has begun by now, so a missing evaluator costs the levels and not the
        // test itself.
        if (!self.volume_evaluator_) {
          DEVICE_MANAGER_LOG(kZoLogWarning, "%s startMicDeviceTest: no volume evaluator, no levels", kLogTag);
          return;
        }
        // The evaluator stores this callback, so a strong pointer would let it keep its manager
        // alive. Each level takes two steps: the tick on the evaluator's queue, then the
        // application's callback on the delegate queue.
        std::weak_ptr<ZoCDeviceManager> weak = self.weak_from_this();
        self.volume_evaluator_->startMicTestOnTimer([weak, testEcho](int64_t level) {
          if (auto manager = weak.lock()) manager->runOnDelegateQueue([testEcho, level] { testEcho(level); });
        });
      },
      true);
  return 0;
}

int64_t ZoCDeviceManager::stopMicDeviceTest() {
  apiLog("stopMicDeviceTest", true);
  // A level already posted to the delegate queue can still reach the application after this has
  // run.
  dispatchOnQueue(
      queue_,
      [](ZoCDeviceManager& self) {
        if (self.volume_evaluator_) self.volume_evaluator_->stopMicTest();
        if (self.capture_) self.capture_->stopAudioCaptureTest();
      },
      true);
  return 0;
}

// Two parts run side by side: the effect manager plays the file, started on the calling thread,
// and the evaluator reports the playout level, started on queue_. The application's callback gets
// (level, false) for each tick and (0, true) when the effect manager calls back.
int64_t ZoCDeviceManager::startSpeakerDeviceTest(const std::string& audioFilePath,
                                                 ZoSpeakerTestBlock onVolumeChanged) {
  apiLog("startSpeakerDeviceTest audioFilePath:" + audioFilePath, true);
  std::weak_ptr<ZoCDeviceManager> weak = weak_from_this();
  if (audio_effect_manager_) {
    // The code passed to this callback is ignored, so whichever result is reported ends the test
    // in the same way.
    audio_effect_manager_->startPlayMusic(
        kSpeakerTestMusicId, audioFilePath, false, [weak, onVolumeChanged](int32_t /*code*/) {
          auto manager = weak.lock();
          if (!manager) return;
          // The evaluator has no locking of its own, so the stop goes through queue_ like the
          // start, whichever thread this callback comes in on.
          manager->dispatchOnQueue(
              manager->queue_,
              [](ZoCDeviceManager& self) {
                if (self.volume_evaluator_) self.volume_evaluator_->stopSpeakerTest();
              },
              true);
          if (onVolumeChanged) manager->runOnDelegateQueue([onVolumeChanged] { onVolumeChanged(0, true); });
        });
  }
  dispatchOnQueue(
      queue_,
      [onVolumeChanged](ZoCDeviceManager& self) {
        // The file plays even without an evaluator; the application then gets the end of playback
        // but no levels.
        if (!self.volume_evaluator_) {
          DEVICE_MANAGER_LOG(kZoLogWarning, "%s startSpeakerDeviceTest: no volume evaluator, no levels", kLogTag);
          return;
        }
        std::weak_ptr<ZoCDeviceManager> weak = self.weak_from_this();
        self.volume_evaluator_->startSpeakerTestOnTimer([weak, onVolumeChanged](int64_t level) {
          auto manager = weak.lock();
          // An empty callback is allowed: the file still plays and the timer still runs, but
          // nothing is handed on.
          if (manager && onVolumeChanged) {
            manager->runOnDelegateQueue([onVolumeChanged, level] { onVolumeChanged(level, false); });
          }
        });
      },
      true);
  return 0;
}

int64_t ZoCDeviceManager::stopSpeakerDeviceTest() {
  apiLog("stopSpeakerDeviceTest", true);
  if (audio_effect_manager_) audio_effect_manager_->stopPlayMusic(kSpeakerTestMusicId);
  dispatchOnQueue(
      queue_,
      [](ZoCDeviceManager& self) {
        // Harmless if the end of playback has already stopped the test: the bit is clear by then,
        // and the evaluator's timer stays if another consumer needs it.
        if (self.volume_evaluator_) self.volume_evaluator_->stopSpeakerTest();
      },
      true);
  return 0;
}

}  // namespace zomirel::api
