/*
 * Turns three system-wide property changes, the device list and the default input and output
 * devices, into calls on one callback object. Create builds the object and then registers the
 * listeners, which hold it weakly and look up the callback at the moment a notification arrives.
 * The callback can therefore be set or cleared while the listeners stay registered.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsLifelongObserver.h"

#include <utility>

namespace zomirel::audio {

namespace hw = platform::audiohw;

std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> AudioHardwareSystemNotificationsLifelongObserver::Create(
    std::shared_ptr<platform::DispatchQueue> queue) {
  std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> observer(
      new AudioHardwareSystemNotificationsLifelongObserver(std::move(queue)));
  // This must wait until the shared_ptr owns the object: inside the constructor weak_from_this()
  // would still be empty, and each later lock() would fail.
  observer->StartObserving();
  return observer;
}

AudioHardwareSystemNotificationsLifelongObserver::AudioHardwareSystemNotificationsLifelongObserver(
    std::shared_ptr<platform::DispatchQueue> queue)
    : delegate_queue_(queue),
      hardware_plugged_observer_(queue),
      system_selected_capture_hardware_changed_observer_(queue),
      system_selected_play_hardware_changed_observer_(queue) {}

void AudioHardwareSystemNotificationsLifelongObserver::StartObserving() {
  // A block may still be queued when this object goes: it holds it weakly.
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserver> weak = weak_from_this();
  // Wraps a callback method in a listener, so the three registrations differ only in the property
  // and the method they name.
  auto forward = [weak](void (HardwareSystemNotificationsLifeLongCallback::*operation)()) {
    return [weak, operation](hw::ObjectId, const std::vector<hw::PropertyAddress>&) {
      // The locked pointer keeps this object alive until the callback method returns.
      auto self = weak.lock();
      if (!self) return;
      if (HardwareSystemNotificationsLifeLongCallback* callback = self->callback_.load()) (callback->*operation)();
    };
  };
  hardware_plugged_observer_.Start(hw::kSystemObject, hw::PropertyAddress{hw::kPropertyDevices, hw::kScopeGlobal, 0},
                                   forward(&HardwareSystemNotificationsLifeLongCallback::OnHardwarePlugged));
  system_selected_capture_hardware_changed_observer_.Start(
      hw::kSystemObject, hw::PropertyAddress{hw::kPropertyDefaultInputDevice, hw::kScopeGlobal, 0},
      forward(&HardwareSystemNotificationsLifeLongCallback::OnSystemSelectedCaptureHardwareChanged));
  system_selected_play_hardware_changed_observer_.Start(
      hw::kSystemObject, hw::PropertyAddress{hw::kPropertyDefaultOutputDevice, hw::kScopeGlobal, 0},
      forward(&HardwareSystemNotificationsLifeLongCallback::OnSystemSelectedPlayHardwareChanged));
}

}  // namespace zomirel::audio
