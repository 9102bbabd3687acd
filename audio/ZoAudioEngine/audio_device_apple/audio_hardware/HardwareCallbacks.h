// The callback interfaces between the hardware manager, the hardware
// observers and the device implementation.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"

namespace zomirel::audio {

// System-wide changes, for the life of the device: the device list and the
// default input and output devices.
class HardwareSystemNotificationsLifeLongCallback {
 public:
  virtual ~HardwareSystemNotificationsLifeLongCallback() = default;
  virtual void OnHardwarePlugged() = 0;
  virtual void OnSystemSelectedCaptureHardwareChanged() = 0;
  virtual void OnSystemSelectedPlayHardwareChanged() = 0;
};

// Changes of the devices in use, and their volumes for the poll.
class AudioHardwareSystemNotificationsCallback {
 public:
  virtual ~AudioHardwareSystemNotificationsCallback() = default;
  virtual void OnCaptureHardwareSampleRateChanged(const Hardware& hardware) = 0;
  virtual void OnPlayHardwareSampleRateChanged(const Hardware& hardware) = 0;
  // 0..100.
  virtual int32_t GetPlayHardwareVolumeValue() = 0;
  virtual int32_t GetCaptureHardwareVolumeValue() = 0;
};

// What the hardware manager tells its owner. notifyAudioUnitError comes from
// a unit's I/O thread; the rest from the thread that drives the manager.
class HardwareManagerEventCallback {
 public:
  virtual ~HardwareManagerEventCallback() = default;
  virtual void notifyAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void notifyAudioUnitError(const DeviceErrorApple& error) = 0;
  virtual void notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& hardware) = 0;
  virtual void notifyInUsePlayHardwareChangedSuccessfully(const Hardware& hardware) = 0;
  virtual void notifyHardwarePluggedIn(const Hardware& hardware) = 0;
  virtual void notifyHardwarePluggedOut(const Hardware& hardware) = 0;
};

}  // namespace zomirel::audio
