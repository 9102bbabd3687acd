// The audio-device watcher: the current microphone's and speaker's volume
// and mute, polled every 500 ms on the engine queue, with a change reported
// to the delegate and mute changes recorded as events.
#include <cmath>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCEventRecorder.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

constexpr int64_t kAudioDeviceCheckIntervalMs = 500;
constexpr uint32_t kEventCaptureMuteChanged = 3006;
constexpr uint32_t kEventPlayoutMuteChanged = 3005;
// Passed as the second parameter to say that the event has none; it equals -1 in 32 bits.
constexpr uint32_t kDeviceEventNoParam = 0xFFFFFFFFu;

// Files the event under the local user, with 1 for muted and 0 for unmuted.
void RecordDeviceMuteEvent(uint32_t event, bool muted) {
  ZoCEventRecorder::GetInstance().AddEvent(QumoEngine::kLocalUserId, event, muted ? 1 : 0, kDeviceEventNoParam, "",
                                           0);
}

}  // namespace

// Adds a half and cuts off the fraction: 49.5 becomes 50.0 and gives 50, 49.4 becomes 49.9 and
// gives 49. The cast cuts toward zero, so this is half-up rounding for volumes from zero upward.
// NaN and infinity give 0, because casting them to an integer is undefined.
int64_t QumoEngine::DeviceVolumeLevel(float volume) {
  const float rounded = volume + 0.5f;
  return std::isfinite(rounded) ? static_cast<int64_t>(rounded) : 0;
}

void QumoEngine::startAudioDeviceStatusCheckTimer() {
  // A second start keeps the running timer and the last known state.
  if (audio_device_timer_) return;
  audio_device_timer_ = platform::DispatchTimer::Create(queue_);
  // The engine owns the timer, so a strong reference in the callback would keep the engine alive
  // through its own member.
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  audio_device_timer_->Start(0, kAudioDeviceCheckIntervalMs, 0, [weak] {
    if (auto engine = weak.lock()) engine->checkAudioDeviceStatus();
  });
}

// Works without a running timer too. The state returns to volume 0 and unmuted, the baseline for
// the next first poll: a device at 60 is then reported again, one at 0 and unmuted is not.
void QumoEngine::stopAudioDeviceStatusCheckTimer() {
  if (audio_device_timer_) {
    audio_device_timer_->Cancel();
    audio_device_timer_.reset();
  }
  // The next start reports the devices as they are then.
  last_audio_device_capture_volume_ = 0;
  last_audio_device_capture_muted_ = false;
  last_audio_device_playout_volume_ = 0;
  last_audio_device_playout_muted_ = false;
}

void QumoEngine::checkAudioDeviceStatus() {
  AudioDeviceLevels levels;
  // A level source that has been set takes precedence over the real audio engine.
  if (audio_device_level_source_) {
    levels = audio_device_level_source_();
  } else if (auto audio = audioEngine()) {
    levels.captureVolume = static_cast<float>(audio->GetCapDeviceVolume());
    levels.captureMuted = audio->GetCapDeviceMute();
    levels.playoutVolume = static_cast<float>(audio->GetPlayDeviceVolume());
    levels.playoutMuted = audio->GetPlayDeviceMute();
  } else {
    // With nothing to read, the last known state stays as it is.
    return;
  }
  auto delegate = currentDelegate();
  using Method = QumoCloudDelegate::Method;

  const int64_t captureVolume = DeviceVolumeLevel(levels.captureVolume);
  const bool captureMuted = levels.captureMuted;
  // The rounded volumes are compared, so a move from 49.6 to 50.2 counts as no change: both are
  // 50.
  if (captureVolume != last_audio_device_capture_volume_ || captureMuted != last_audio_device_capture_muted_) {
    QUMO_ENGINE_LOG(kZoLogInfo, "audio device capture volume change:%ld mute:%d", static_cast<long>(captureVolume),
                    captureMuted ? 1 : 0);
    if (delegate && delegate->implements(Method::onAudioDeviceCaptureVolumeChanged)) {
      // The callback runs later on another queue, so it carries its own values and a reference
      // that keeps the delegate alive until then.
      asyncRunOnDelegateQueue([delegate, captureVolume, captureMuted] {
        delegate->onAudioDeviceCaptureVolumeChanged(captureVolume, captureMuted);
      });
      // Recorded only when the delegate implements the capture method. It has to come before the
      // update below, which would hide the change.
      if (captureMuted != last_audio_device_capture_muted_) RecordDeviceMuteEvent(kEventCaptureMuteChanged, captureMuted);
    }
    // Updated even when nobody was told, so a delegate set later does not hear of an old change.
    last_audio_device_capture_volume_ = captureVolume;
    last_audio_device_capture_muted_ = captureMuted;
  }

  const int64_t playoutVolume = DeviceVolumeLevel(levels.playoutVolume);
  const bool playoutMuted = levels.playoutMuted;
  if (playoutVolume != last_audio_device_playout_volume_ || playoutMuted != last_audio_device_playout_muted_) {
    QUMO_ENGINE_LOG(kZoLogInfo, "audio device playout volume change:%ld mute:%d", static_cast<long>(playoutVolume),
                    playoutMuted ? 1 : 0);
    if (delegate && delegate->implements(Method::onAudioDevicePlayoutVolumeChanged)) {
      asyncRunOnDelegateQueue([delegate, playoutVolume, playoutMuted] {
        delegate->onAudioDevicePlayoutVolumeChanged(playoutVolume, playoutMuted);
      });
    }
    // Unlike the capture side, this event is recorded whether or not a delegate listens.
    if (playoutMuted != last_audio_device_playout_muted_) RecordDeviceMuteEvent(kEventPlayoutMuteChanged, playoutMuted);
    last_audio_device_playout_volume_ = playoutVolume;
    last_audio_device_playout_muted_ = playoutMuted;
  }
}

}  // namespace zomirel::api
