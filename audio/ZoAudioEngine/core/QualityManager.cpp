/*
 * Holds the chosen audio format and system volume type and passes the volume type on to the
 * device. A preset goes through SetFormat, whose priority check decides whether it takes effect at
 * all; the volume type has a priority of its own, so it can be fixed while the format still
 * follows presets. Presets, volume type, custom capture and Reset end in NotifyChanged once the
 * state is updated, while SetFormat and its two shortcuts just change the stored values.
 */
#include "audio/ZoAudioEngine/core/QualityManager.h"

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"
#include "basic/module/ZoCKeyPointReportProxy.h"

namespace zomirel::audio {
namespace {

// Presets record the volume type at this priority; an explicit type at 2.
constexpr int32_t kPresetVolumePriority = 1;
constexpr int32_t kExplicitVolumePriority = 2;

}  // namespace

QualityManager::QualityManager(AudioDevice* device, KeyPointReporter reporter)
    : device_(device), reporter_(std::move(reporter)) {
  // Calling an empty std::function throws, so a default is put in here and NotifyChanged can call
  // reporter_ without a check.
  if (!reporter_) {
    reporter_ = [](int32_t key, uint32_t value, uint32_t stream_type) {
      ZoCKeyPointReportProxy::setLocalQuality(key, value, stream_type);
    };
  }
}

// A null device_ is looked up at each use, not once at construction.
AudioDevice* QualityManager::Device() const { return device_ != nullptr ? device_ : AudioDevice::GetInstance(); }

uint32_t QualityManager::GetDefaultMinBitrate(uint32_t sample_rate, uint32_t channels) {
  if (sample_rate == 16000 && channels == 1) return 16384;
  if (sample_rate == 48000 && channels == 2) return 65536;
  return 40960;
}

uint32_t QualityManager::GetDefaultMaxBitrate(uint32_t sample_rate, uint32_t channels) {
  if (sample_rate == 16000 && channels == 1) return 16384;
  if (sample_rate == 48000 && channels == 2) return 131072;
  return 51200;
}

bool QualityManager::SetFormat(uint32_t sample_rate, uint32_t channels, int32_t priority) {
  // Equal priorities replace each other, so the later of two explicit settings wins. Once raised,
  // the priority comes down only through Reset.
  if (format_priority_ > priority) return false;
  format_priority_ = priority;
  min_bitrate_ = GetDefaultMinBitrate(sample_rate, channels);
  max_bitrate_ = GetDefaultMaxBitrate(sample_rate, channels);
  sample_rate_ = sample_rate;
  channels_ = channels;
  return true;
}

// The channel count stays and the bounds are worked out again for the pair: 16000 on a mono format
// makes both bounds 16384.
bool QualityManager::SetSampleRate(uint32_t sample_rate) { return SetFormat(sample_rate, channels_, kExplicitPriority); }

bool QualityManager::SetChannels(uint32_t channels) { return SetFormat(sample_rate_, channels, kExplicitPriority); }

void QualityManager::SetAudioQuality(int32_t type, int32_t priority) {
  uint32_t rate = 0;
  uint32_t channels = 0;
  int32_t volume_type = 0;
  switch (type) {
    case kMusic: rate = 48000, channels = 2, volume_type = 1; break;
    case kDefault: rate = 48000, channels = 1, volume_type = 0; break;
    case kSpeech: rate = 16000, channels = 1, volume_type = 2; break;
    // An unknown type leaves before SetFormat, so its priority is not recorded either.
    default: return;
  }
  if (!SetFormat(rate, channels, priority)) return;
  // A preset may replace an earlier preset's volume type, but not one given to
  // SetSystemVolumeType, which holds until Reset.
  if (volume_type_priority_ < kExplicitVolumePriority) {
    volume_type_priority_ = kPresetVolumePriority;
    system_volume_type_ = volume_type;
  }
  NotifyChanged(true);
}

void QualityManager::SetSystemVolumeType(int32_t type) {
  volume_type_priority_ = kExplicitVolumePriority;
  system_volume_type_ = type;
  NotifyChanged(true);
}

void QualityManager::SetCustomCapture(bool custom) {
  custom_capture_ = custom;
  NotifyChanged(true);
}

void QualityManager::Reset() {
  volume_type_priority_ = 0;
  system_volume_type_ = 0;
  format_priority_ = 0;
  // These repeat the member initialisers in the class, so a changed default has to be changed in
  // both places.
  min_bitrate_ = 40960;
  max_bitrate_ = 51200;
  sample_rate_ = 48000;
  channels_ = 1;
  custom_capture_ = false;
  // The device hears that the volume type is back to 0, but no key point is reported.
  NotifyChanged(false);
}

void QualityManager::NotifyChanged(bool report) {
  // The device gets the type that was recorded, presets' and explicit ones'.
  Device()->SetSystemVolumeType(system_volume_type_);
  if (report) reporter_(kKeyPointQualityChanged, 1, kAudioStreamType);
}

}  // namespace zomirel::audio
