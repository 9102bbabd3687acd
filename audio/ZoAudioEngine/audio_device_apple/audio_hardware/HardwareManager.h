// The device implementation's hardware side: the device list, the active
// capture and play devices and the units that run on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareCallbacks.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitCallback.h"

namespace zomirel::audio {

class HardwareManager : public HardwareSystemNotificationsLifeLongCallback {
 public:
  // The platform's manager (HardwareManagerMAC).
  static std::unique_ptr<HardwareManager> Create();

  // Not owned; each must outlive the manager's units.
  virtual void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) = 0;
  virtual void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) = 0;
  virtual void SetEventCallback(HardwareManagerEventCallback* callback) = 0;

  virtual DeviceErrorApple StartCapture() = 0;
  virtual DeviceErrorApple StartPlay() = 0;
  virtual DeviceErrorApple StopCapture() = 0;
  virtual DeviceErrorApple StopPlay() = 0;
  virtual DeviceErrorApple PauseCapture() = 0;
  virtual DeviceErrorApple ResumeCapture() = 0;
  virtual void SetSystemVolumeType(int32_t type) = 0;
  virtual int32_t GetHardwareState() = 0;
  virtual DeviceErrorApple SelectCaptureHardware(const Hardware& hardware) = 0;
  virtual DeviceErrorApple SelectPlayHardware(const Hardware& hardware) = 0;
  virtual DeviceErrorApple SetCaptureHardwareVolume(int32_t volume) = 0;
  virtual DeviceErrorApple GetCaptureHardwareVolume(int32_t* volume) = 0;
  virtual DeviceErrorApple SetCaptureHardwareMute(bool mute) = 0;
  virtual DeviceErrorApple GetCaptureHardwareMute(bool* mute) = 0;
  virtual DeviceErrorApple SetPlayHardwareVolume(int32_t volume) = 0;
  virtual DeviceErrorApple GetPlayHardwareVolume(int32_t* volume) = 0;
  virtual DeviceErrorApple SetPlayHardwareMute(bool mute) = 0;
  virtual DeviceErrorApple GetPlayHardwareMute(bool* mute) = 0;
  // Copies, safe from any thread.
  virtual Hardware GetActiveCaptureHardware() = 0;
  virtual Hardware GetActivePlayHardware() = 0;
  virtual std::vector<Hardware> GetHardwareList() = 0;
  virtual DeviceErrorApple SetPlayRoute(int32_t route) = 0;
  virtual DeviceErrorApple NotifyFirstData(bool capture) = 0;
  virtual std::string GetCaptureHardwareDescription() = 0;
  virtual std::string GetPlayHardwareDescription() = 0;
  virtual void SetCaptureAndPlayDurationFactor(float factor) = 0;
  virtual bool IsCapturePaused() = 0;
  virtual int32_t GetPlayHardwareVolumeValue() = 0;
  virtual int32_t GetCaptureHardwareVolumeValue() = 0;
  // What the observer of the devices in use calls on rate changes and
  // volume polls; owned by the manager.
  virtual AudioHardwareSystemNotificationsCallback* GetSystemNotificationsCallback() = 0;
};

}  // namespace zomirel::audio
