// What the device implementation (or the loopback manager) answers to hear
// from the hardware side through an AudioHardwareCallbackAdapter.
#pragma once

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioHardwareDelegate {
 public:
  virtual ~AudioHardwareDelegate() = default;
  // From the units' I/O threads.
  virtual void onCaptureData(AudioFrame* frame) = 0;
  virtual void onGetDatatoPlay(AudioFrame* frame) = 0;
  virtual void onAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void onAudioUnitError(const DeviceErrorApple& error) = 0;
  virtual void onChangeNewCaptureHardwareSuccessfully(const Hardware& hardware) = 0;
  virtual void onChangePlayHardwareSuccessfully(const Hardware& hardware) = 0;
  virtual void onHardwarePluggedIn(const Hardware& hardware) = 0;
  virtual void onHardwarePluggedOut(const Hardware& hardware) = 0;
};

}  // namespace zomirel::audio
