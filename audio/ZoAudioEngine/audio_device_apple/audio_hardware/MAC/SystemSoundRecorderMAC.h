// Captures what the computer plays through the loopback driver's virtual
// device: makes it the system's default output, opens a stereo 16-bit
// capture unit on its input, and puts the user's real output back at the
// end. The real output last seen is also kept in the user defaults while the
// virtual device is the default, so that a process that dies in between has
// it put back when the next recorder is made.
//
// Every call but the unit's callbacks comes from the loopback manager's
// queue.
#pragma once

#include <atomic>
#include <memory>

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareCallbacks.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitWrapper.h"

namespace zomirel::audio {

class SystemSoundRecorderMAC final : public AudioUnitEventCallback {
 public:
  // User-defaults keys of the real output to restore.
  static constexpr char kSavedOutputNameKey[] = "audio.loopback.saved_output_name";
  static constexpr char kSavedOutputIdKey[] = "audio.loopback.saved_output_id";

  // Repairs a default output left on the virtual device by an earlier
  // process, then takes the current default output as the one to restore.
  SystemSoundRecorderMAC();
  ~SystemSoundRecorderMAC() override;
  SystemSoundRecorderMAC(const SystemSoundRecorderMAC&) = delete;
  SystemSoundRecorderMAC& operator=(const SystemSoundRecorderMAC&) = delete;

  // Not owned.
  void SetEventCallback(HardwareManagerEventCallback* callback) { event_callback_.store(callback); }
  void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) { capture_data_callback_.store(callback); }

  DeviceErrorApple OpenCapture();
  DeviceErrorApple CloseCapture();
  bool SelectVirtualDevice();
  bool DeselectVirtualDevice();
  void SaveMuteStateBeforeSetVirtualDevice();
  void ShowVirtualDeviceInSystemPanel(bool show);
  void OnSystemOutputDeviceChanged();
  void OnVirtualDeviceSampleRateChanged();
  // 0..100; false when it cannot be read.
  bool GetVirtualOutputVolume(int32_t* percent);
  bool IsCapturing() const { return opened_ && virtual_selected_; }

  // The virtual device's entry in an input or output scope, or an empty one.
  static Hardware FindVirtualHardware(uint32_t scope);
  Hardware saved_default_output() const { return saved_default_output_; }

  // AudioUnitEventCallback.
  void OnAudioUnitEvent(const DeviceErrorApple& event) override;
  void OnAudioUnitError(const DeviceErrorApple& error) override;

 private:
  DeviceErrorApple OpenCaptureInternal();
  void RememberRealOutput(const Hardware& output);
  void ForgetRealOutput();
  static void RepairDefaultOutput();

  std::atomic<bool> opened_{false};
  std::atomic<bool> virtual_selected_{false};
  bool saved_mute_ = false;
  Hardware saved_default_output_;
  std::atomic<HardwareManagerEventCallback*> event_callback_{nullptr};
  std::atomic<AudioUnitCaptureDataCallback*> capture_data_callback_{nullptr};
  std::unique_ptr<AudioUnitWrapper> unit_;
};

}  // namespace zomirel::audio
