// Listens, for the life of the device, to the system's device list and its
// default input and output devices, and tells the hardware manager.
#pragma once

#include <atomic>
#include <memory>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwarePropertyObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareCallbacks.h"

namespace zomirel::audio {

class AudioHardwareSystemNotificationsLifelongObserver
    : public std::enable_shared_from_this<AudioHardwareSystemNotificationsLifelongObserver> {
 public:
  // Listens at once; notifications before SetCallback are dropped.
  static std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> Create(
      std::shared_ptr<platform::DispatchQueue> queue);
  virtual ~AudioHardwareSystemNotificationsLifelongObserver() = default;

  // Not owned.
  void SetCallback(HardwareSystemNotificationsLifeLongCallback* callback) { callback_.store(callback); }
  bool is_interrupted() const { return is_interrupted_; }
  bool is_app_active() const { return is_app_active_; }

 private:
  explicit AudioHardwareSystemNotificationsLifelongObserver(std::shared_ptr<platform::DispatchQueue> queue);
  void StartObserving();

  bool is_interrupted_ = false;
  bool is_app_active_ = true;
  std::atomic<HardwareSystemNotificationsLifeLongCallback*> callback_{nullptr};
  std::shared_ptr<platform::DispatchQueue> delegate_queue_;
  AudioHardwarePropertyObserver hardware_plugged_observer_;
  AudioHardwarePropertyObserver system_selected_capture_hardware_changed_observer_;
  AudioHardwarePropertyObserver system_selected_play_hardware_changed_observer_;
};

}  // namespace zomirel::audio
