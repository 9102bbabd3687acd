// Follows the capture and play devices in use: a change of their nominal
// rate goes to the hardware manager, and their volumes are polled every
// 2 seconds (one timer for both directions) and reported when they change.
// Every call and notification runs on the queue given at creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwarePropertyObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareCallbacks.h"

namespace zomirel::platform {
class DispatchTimer;
}

namespace zomirel::audio {

class AudioHardwareSystemNotificationsObserver
    : public std::enable_shared_from_this<AudioHardwareSystemNotificationsObserver> {
 public:
  static constexpr int64_t kVolumePollMs = 2000;

  static std::shared_ptr<AudioHardwareSystemNotificationsObserver> Create(
      std::shared_ptr<platform::DispatchQueue> queue);
  virtual ~AudioHardwareSystemNotificationsObserver();

  // Not owned; nothing is reported while it is unset.
  void SetCallback(AudioHardwareSystemNotificationsCallback* callback) { callback_.store(callback); }

  // Only an input [output] Hardware is observed.
  void StartCaptureObservation(const Hardware& hardware);
  void StartPlayObservation(const Hardware& hardware);
  void RestartCaptureObservation(const Hardware& hardware) { StartCaptureObservation(hardware); }
  void RestartPlayObservation(const Hardware& hardware) { StartPlayObservation(hardware); }
  void StopCaptureObservation();
  void StopPlayObservation();

  bool is_other_app_playing() const { return is_other_app_playing_; }
  bool is_in_voip_mode() const { return is_in_voip_mode_; }
  int32_t play_device_type() const { return play_device_type_; }
  bool has_volume_timer() const;

 private:
  explicit AudioHardwareSystemNotificationsObserver(std::shared_ptr<platform::DispatchQueue> queue);
  void StartObservation(bool capture, const Hardware& hardware);
  void StopObservation(bool capture);
  void ObserveHardwareVolumeIfPlayOrCaptureFirstStarted();
  void ReportHardwareVolumeIfNeeded();
  void StopObservingHardwareVolumeIfPlayAndCaptureBothStopped();

  bool is_other_app_playing_ = false;
  bool is_in_voip_mode_ = false;
  int32_t play_device_type_ = 0;
  int32_t capture_hardware_volume_ = 0;
  int32_t play_hardware_volume_ = 0;
  std::atomic<AudioHardwareSystemNotificationsCallback*> callback_{nullptr};
  std::shared_ptr<platform::DispatchQueue> delegate_queue_;
  // Guards the observers and the timer: the queue is the rule, the lock
  // keeps a stray caller from tearing them.
  mutable std::mutex mutex_;
  std::unique_ptr<AudioHardwarePropertyObserver> capture_observer_;
  std::unique_ptr<AudioHardwarePropertyObserver> play_observer_;
  std::shared_ptr<platform::DispatchTimer> hardware_volume_observer_;
};

}  // namespace zomirel::audio
