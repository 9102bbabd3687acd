// Microphones, speakers and cameras: listing, choosing, volume and mute, and
// the camera, microphone and speaker tests. The engine makes one manager on
// first use (QumoCloud::getDeviceManager) and keeps it for its life.
//
// Lists, current devices, volumes and mute answer on the caller's thread;
// changes of device and volume and the tests run on the engine's queue. Test
// levels reach the application on the delegate queue the engine had when
// the manager was made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zomirel::platform {
class View;
}

namespace zomirel::api {

// 0 microphone, 1 speaker, 2 camera. A method given any other type answers
// nothing (an empty optional), 0 or false and does nothing.
using ZoMediaDeviceType = int64_t;
inline constexpr ZoMediaDeviceType ZoMediaDeviceTypeAudioInput = 0;
inline constexpr ZoMediaDeviceType ZoMediaDeviceTypeAudioOutput = 1;
inline constexpr ZoMediaDeviceType ZoMediaDeviceTypeVideoCamera = 2;

struct ZoMediaDeviceInfo {
  ZoMediaDeviceType type = ZoMediaDeviceTypeAudioInput;
  // Audio devices: the device's numeric id in decimal. Cameras: the capture
  // device's unique id. Empty when there is no device.
  std::string deviceId;
  std::string deviceName;

  // The same type, id and name; an empty id or name never compares equal,
  // so "no camera" is never the same device as another "no camera".
  bool isEqual(const ZoMediaDeviceInfo& other) const {
    return type == other.type && !deviceId.empty() && !deviceName.empty() && deviceId == other.deviceId &&
           deviceName == other.deviceName;
  }
  bool operator==(const ZoMediaDeviceInfo& other) const { return isEqual(other); }
};

// Held weakly and never called: a place for the application's own use.
class ZoDeviceManagerDelegate {
 public:
  virtual ~ZoDeviceManagerDelegate() = default;
};

// The microphone's level, once per evaluator interval while the test runs.
using ZoMicTestBlock = std::function<void(int64_t volume)>;
// The playout level while the test file plays; at its end once more with 0
// and isLastFrame true (not after stopSpeakerDeviceTest).
using ZoSpeakerTestBlock = std::function<void(int64_t volume, bool isLastFrame)>;

class ZoDeviceManager {
 public:
  virtual ~ZoDeviceManager() = default;

  virtual void setDelegate(std::weak_ptr<ZoDeviceManagerDelegate> delegate) = 0;
  virtual std::shared_ptr<ZoDeviceManagerDelegate> delegate() const = 0;

  // ---- by type ----
  // Cameras come with the system's default camera first.
  virtual std::optional<std::vector<ZoMediaDeviceInfo>> getDevicesList(ZoMediaDeviceType type) = 0;
  // An empty id does nothing and answers 0.
  virtual int64_t setCurrentDevice(ZoMediaDeviceType type, const std::string& deviceId) = 0;
  virtual std::optional<ZoMediaDeviceInfo> getCurrentDevice(ZoMediaDeviceType type) = 0;
  // Microphone and speaker only, held within 0..100; a camera answers 0.
  virtual int64_t setCurrentDeviceVolume(int64_t volume, ZoMediaDeviceType type) = 0;
  virtual int64_t getCurrentDeviceVolume(ZoMediaDeviceType type) = 0;
  virtual int64_t setCurrentDeviceMute(bool mute, ZoMediaDeviceType type) = 0;
  virtual bool getCurrentDeviceMute(ZoMediaDeviceType type) = 0;

  // ---- microphones ----
  virtual std::vector<ZoMediaDeviceInfo> getMicDevicesList() = 0;
  virtual ZoMediaDeviceInfo getCurrentMicDevice() = 0;
  // A text that is not a number selects device 0.
  virtual int64_t setCurrentMicDevice(const std::string& deviceId) = 0;
  virtual int64_t setCurrentMicDeviceVolume(int64_t volume) = 0;
  virtual float getCurrentMicDeviceVolume() = 0;
  virtual int64_t setCurrentMicDeviceMute(bool mute) = 0;
  virtual bool getCurrentMicDeviceMute() = 0;

  // ---- speakers ----
  virtual std::vector<ZoMediaDeviceInfo> getSpeakerDevicesList() = 0;
  virtual ZoMediaDeviceInfo getCurrentSpeakerDevice() = 0;
  virtual int64_t setCurrentSpeakerDevice(const std::string& deviceId) = 0;
  virtual int64_t setCurrentSpeakerDeviceVolume(int64_t volume) = 0;
  virtual float getCurrentSpeakerDeviceVolume() = 0;
  virtual int64_t setCurrentSpeakerDeviceMute(bool mute) = 0;
  virtual bool getCurrentSpeakerDeviceMute() = 0;

  // ---- cameras ----
  virtual std::vector<ZoMediaDeviceInfo> getCameraDevicesList() = 0;
  // An id that matches no camera does nothing; always 0.
  virtual int64_t setCurrentCameraDevice(const std::string& deviceId) = 0;
  // Never empty-handed: with no camera in use, a camera record whose id and
  // name are empty.
  virtual ZoMediaDeviceInfo getCurrentCameraDevice() = 0;

  // ---- tests; each answers 0 at once ----
  // Starting again moves the test picture to the new view.
  virtual int64_t startCameraDeviceTest(std::shared_ptr<platform::View> view) = 0;
  virtual int64_t stopCameraDeviceTest() = 0;
  // An interval below 100 ms only stops a running microphone test; the
  // levels come at the evaluator's interval, not this one.
  virtual int64_t startMicDeviceTest(int64_t interval, ZoMicTestBlock testEcho) = 0;
  virtual int64_t stopMicDeviceTest() = 0;
  // Plays the file on the speaker only; nothing of it is sent.
  virtual int64_t startSpeakerDeviceTest(const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged) = 0;
  virtual int64_t stopSpeakerDeviceTest() = 0;
};

}  // namespace zomirel::api
