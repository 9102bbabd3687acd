// The hardware manager over the platform's audio hardware: it keeps the
// device list and the active capture and play devices, runs one unit per
// direction, follows the system's defaults and device arrivals, rebuilds a
// unit when its device's rate changes, and never offers, captures from or
// plays to the loopback driver's virtual device.
//
// Starts, stops, selections and notifications come from the device's queue;
// getters may come from any thread, so the records they read are guarded and
// handed out as copies.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareManager.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/DefaultHardwareTracker.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitWrapper.h"

namespace zomirel::audio {

inline constexpr char kLoopbackDeviceName[] = "Qumo Audio Device";

class HardwareManagerMAC final : public HardwareManager,
                                 public AudioHardwareSystemNotificationsCallback,
                                 public AudioUnitEventCallback {
 public:
  HardwareManagerMAC();
  ~HardwareManagerMAC() override;
  HardwareManagerMAC(const HardwareManagerMAC&) = delete;
  HardwareManagerMAC& operator=(const HardwareManagerMAC&) = delete;

  // HardwareSystemNotificationsLifeLongCallback.
  void OnHardwarePlugged() override;
  void OnSystemSelectedCaptureHardwareChanged() override;
  void OnSystemSelectedPlayHardwareChanged() override;

  // HardwareManager.
  void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) override;
  void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) override;
  void SetEventCallback(HardwareManagerEventCallback* callback) override;
  DeviceErrorApple StartCapture() override;
  DeviceErrorApple StartPlay() override;
  DeviceErrorApple StopCapture() override;
  DeviceErrorApple StopPlay() override;
  DeviceErrorApple PauseCapture() override;
  DeviceErrorApple ResumeCapture() override;
  void SetSystemVolumeType(int32_t type) override;
  int32_t GetHardwareState() override;
  DeviceErrorApple SelectCaptureHardware(const Hardware& hardware) override;
  DeviceErrorApple SelectPlayHardware(const Hardware& hardware) override;
  DeviceErrorApple SetCaptureHardwareVolume(int32_t volume) override;
  DeviceErrorApple GetCaptureHardwareVolume(int32_t* volume) override;
  DeviceErrorApple SetCaptureHardwareMute(bool mute) override;
  DeviceErrorApple GetCaptureHardwareMute(bool* mute) override;
  DeviceErrorApple SetPlayHardwareVolume(int32_t volume) override;
  DeviceErrorApple GetPlayHardwareVolume(int32_t* volume) override;
  DeviceErrorApple SetPlayHardwareMute(bool mute) override;
  DeviceErrorApple GetPlayHardwareMute(bool* mute) override;
  Hardware GetActiveCaptureHardware() override;
  Hardware GetActivePlayHardware() override;
  std::vector<Hardware> GetHardwareList() override;
  DeviceErrorApple SetPlayRoute(int32_t route) override;
  DeviceErrorApple NotifyFirstData(bool capture) override;
  std::string GetCaptureHardwareDescription() override;
  std::string GetPlayHardwareDescription() override;
  void SetCaptureAndPlayDurationFactor(float factor) override;
  bool IsCapturePaused() override;
  int32_t GetPlayHardwareVolumeValue() override;
  int32_t GetCaptureHardwareVolumeValue() override;
  AudioHardwareSystemNotificationsCallback* GetSystemNotificationsCallback() override { return this; }

  // AudioHardwareSystemNotificationsCallback.
  void OnCaptureHardwareSampleRateChanged(const Hardware& hardware) override;
  void OnPlayHardwareSampleRateChanged(const Hardware& hardware) override;

  // AudioUnitEventCallback (the capture unit's I/O thread).
  void OnAudioUnitEvent(const DeviceErrorApple& event) override;
  void OnAudioUnitError(const DeviceErrorApple& error) override;

  // The device list as last stored (a copy).
  std::vector<Hardware> GetStoredHardwareList();

 private:
  DeviceErrorApple BuildUnit(bool capture);
  void ChangeCaptureHardware(const Hardware& hardware);
  void ChangePlayHardware(const Hardware& hardware);
  void ChangeHardware(bool capture, const Hardware& hardware);
  Hardware FindCompanionHardware(const Hardware& hardware);
  void OnSampleRateChanged(bool capture, const Hardware& hardware);
  bool IsUnitRunning(bool capture) const;
  Hardware ActiveHardware(bool capture);

  mutable std::mutex records_mutex_;  // guards the three records below
  std::vector<Hardware> hardware_list_;
  Hardware active_capture_hardware_;
  Hardware active_play_hardware_;

  std::unique_ptr<AudioUnitWrapper> capture_unit_;
  std::atomic<AudioUnitCaptureDataCallback*> capture_data_callback_{nullptr};
  std::atomic<bool> capture_paused_{false};
  std::unique_ptr<AudioUnitWrapper> play_unit_;
  std::atomic<AudioUnitPlayDataCallback*> play_data_callback_{nullptr};
  std::atomic<HardwareManagerEventCallback*> event_callback_{nullptr};
  std::unique_ptr<DefaultHardwareTracker> tracker_;
};

}  // namespace zomirel::audio
