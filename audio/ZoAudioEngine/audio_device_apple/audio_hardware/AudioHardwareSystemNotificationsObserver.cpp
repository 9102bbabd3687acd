/*
 * Watches one capture and one play device, each through its own sample rate listener, and polls
 * both volumes with a shared timer. Starting a direction first stops its earlier observation, then
 * installs the new listener, then makes the timer if the other direction is idle. Each poll
 * compares the volumes with the stored ones and raises an event for those that differ. The timer
 * goes when the last direction stops.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsObserver.h"

#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "platform/DispatchQueue.h"

namespace zomirel::audio {

namespace hw = platform::audiohw;

namespace {
constexpr int32_t kEventCaptureHardwareVolume = 10002;
constexpr int32_t kEventPlayHardwareVolume = 10007;
}  // namespace

std::shared_ptr<AudioHardwareSystemNotificationsObserver> AudioHardwareSystemNotificationsObserver::Create(
    std::shared_ptr<platform::DispatchQueue> queue) {
  return std::shared_ptr<AudioHardwareSystemNotificationsObserver>(
      new AudioHardwareSystemNotificationsObserver(std::move(queue)));
}

AudioHardwareSystemNotificationsObserver::AudioHardwareSystemNotificationsObserver(
    std::shared_ptr<platform::DispatchQueue> queue)
    : delegate_queue_(std::move(queue)) {}

// By now the last shared_ptr is gone, so a listener or timer handler still queued fails its lock()
// and does nothing.
AudioHardwareSystemNotificationsObserver::~AudioHardwareSystemNotificationsObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_observer_.reset();
  play_observer_.reset();
  if (hardware_volume_observer_) hardware_volume_observer_->Cancel();
}

void AudioHardwareSystemNotificationsObserver::StartCaptureObservation(const Hardware& hardware) {
  StartObservation(true, hardware);
}

void AudioHardwareSystemNotificationsObserver::StartPlayObservation(const Hardware& hardware) {
  StartObservation(false, hardware);
}

void AudioHardwareSystemNotificationsObserver::StopCaptureObservation() { StopObservation(true); }

void AudioHardwareSystemNotificationsObserver::StopPlayObservation() { StopObservation(false); }

bool AudioHardwareSystemNotificationsObserver::has_volume_timer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hardware_volume_observer_ != nullptr;
}

void AudioHardwareSystemNotificationsObserver::StartObservation(bool capture, const Hardware& hardware) {
  StopObservation(capture);
  // The earlier observation has already been stopped here, so a Hardware of the wrong direction,
  // or one with id 0, leaves this direction idle.
  if (capture ? !hardware.IsInput() : !hardware.IsOutput()) return;
  auto observer = std::make_unique<AudioHardwarePropertyObserver>(delegate_queue_);
  std::weak_ptr<AudioHardwareSystemNotificationsObserver> weak = weak_from_this();
  // The listener holds its own copy, so a notification names the device it was registered for even
  // after the caller's object has changed or gone. The callback gets no rate, only this Hardware.
  const Hardware observed = hardware;
  observer->Start(hardware.id, hw::PropertyAddress{hw::kPropertyNominalSampleRate, hw::kScopeGlobal, 0},
                  [weak, observed, capture](hw::ObjectId, const std::vector<hw::PropertyAddress>&) {
                    auto self = weak.lock();
                    if (!self) return;
                    AudioHardwareSystemNotificationsCallback* callback = self->callback_.load();
                    if (!callback) return;
                    if (capture) {
                      callback->OnCaptureHardwareSampleRateChanged(observed);
                    } else {
                      callback->OnPlayHardwareSampleRateChanged(observed);
                    }
                  });
  {
    // The observer must be in place before the timer check below, which counts the directions by
    // these two pointers.
    std::lock_guard<std::mutex> lock(mutex_);
    (capture ? capture_observer_ : play_observer_) = std::move(observer);
  }
  ObserveHardwareVolumeIfPlayOrCaptureFirstStarted();
}

// Takes the observer out under the lock but destroys it after the lock is released, because its
// destructor calls the platform to remove the listener. Stopping an idle direction does no harm:
// the moved pointer is null.
void AudioHardwareSystemNotificationsObserver::StopObservation(bool capture) {
  std::unique_ptr<AudioHardwarePropertyObserver> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = std::move(capture ? capture_observer_ : play_observer_);
  }
  stopped.reset();
  StopObservingHardwareVolumeIfPlayAndCaptureBothStopped();
}

// Goes on only when exactly one direction is active. That includes restarting a lone direction,
// since its stop has just removed the timer; restarting one of two keeps the timer that is
// running.
void AudioHardwareSystemNotificationsObserver::ObserveHardwareVolumeIfPlayOrCaptureFirstStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first direction to start makes the timer.
  if ((capture_observer_ != nullptr) == (play_observer_ != nullptr)) return;
  // These values are what the first poll compares with, so it stays quiet unless a volume has
  // moved since. A direction that joins later gets no new starting value and is compared with the
  // one stored.
  if (AudioHardwareSystemNotificationsCallback* callback = callback_.load()) {
    capture_hardware_volume_ = callback->GetCaptureHardwareVolumeValue();
    play_hardware_volume_ = callback->GetPlayHardwareVolumeValue();
  }
  if (!delegate_queue_) return;
  if (hardware_volume_observer_) hardware_volume_observer_->Cancel();
  hardware_volume_observer_ = platform::DispatchTimer::Create(delegate_queue_);
  std::weak_ptr<AudioHardwareSystemNotificationsObserver> weak = weak_from_this();
  // The handler holds the object weakly, because a strong pointer could keep the object alive
  // through the timer it owns.
  hardware_volume_observer_->Start(0, kVolumePollMs, kVolumePollMs, [weak] {
    if (auto self = weak.lock()) self->ReportHardwareVolumeIfNeeded();
  });
}

// Runs on each timer tick: notes which directions are active, reads their volumes, then compares
// and stores them. An idle direction keeps its stored volume and raises no event.
void AudioHardwareSystemNotificationsObserver::ReportHardwareVolumeIfNeeded() {
  AudioHardwareSystemNotificationsCallback* callback = callback_.load();
  if (!callback) return;
  bool capture_changed = false, play_changed = false;
  int32_t capture_volume = 0, play_volume = 0;
  bool observe_capture, observe_play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observe_capture = capture_observer_ != nullptr;
    observe_play = play_observer_ != nullptr;
  }
  // The volumes are read and the events raised outside the lock: a listener
  // of the events may call back in.
  if (observe_capture) capture_volume = callback->GetCaptureHardwareVolumeValue();
  if (observe_play) play_volume = callback->GetPlayHardwareVolumeValue();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new value is stored together with the comparison, so a change is reported once: going
    // from 50 to 60 raises an event with 60, and the next poll finds 60 equal to 60.
    if (observe_capture) {
      capture_changed = capture_volume != capture_hardware_volume_;
      capture_hardware_volume_ = capture_volume;
    }
    if (observe_play) {
      play_changed = play_volume != play_hardware_volume_;
      play_hardware_volume_ = play_volume;
    }
  }
  if (capture_changed) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventCaptureHardwareVolume, "audio|Event|local|")
        << "AudioDevice: set hardware(system) capture volume" << " " << capture_volume;
  }
  if (play_changed) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventPlayHardwareVolume, "audio|Event|local|")
        << "AudioDevice: set hardware(system) play volume" << " " << play_volume;
  }
}

// Stopping one of two directions leaves the timer running for the other.
void AudioHardwareSystemNotificationsObserver::StopObservingHardwareVolumeIfPlayAndCaptureBothStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hardware_volume_observer_ && !capture_observer_ && !play_observer_) {
    hardware_volume_observer_->Cancel();
    hardware_volume_observer_.reset();
  }
}

}  // namespace zomirel::audio
