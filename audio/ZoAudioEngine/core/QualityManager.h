// The capture and encode format the audio engine starts the local stream
// with: sample rate, channels and the bitrate bounds derived from them,
// chosen by a quality preset or by explicit settings. A setting of a lower
// priority never replaces one of a higher priority.
#pragma once

#include <cstdint>
#include <functional>

namespace zomirel::audio {

class AudioDevice;

class QualityManager {
 public:
  enum AudioQuality : int32_t { kSpeech = 1, kDefault = 2, kMusic = 3 };
  // Explicit sample-rate and channel settings.
  static constexpr int32_t kExplicitPriority = 2;
  static constexpr int32_t kKeyPointQualityChanged = 40033;
  static constexpr uint32_t kAudioStreamType = 1;
  // Records a local quality key point (key, value, stream type).
  using KeyPointReporter = std::function<void(int32_t key, uint32_t value, uint32_t stream_type)>;

  // Null device: the process's. Empty reporter: the process's key-point
  // module.
  explicit QualityManager(AudioDevice* device = nullptr, KeyPointReporter reporter = {});

  void SetAudioQuality(int32_t type, int32_t priority);
  // Refused (false, nothing changes) while a higher priority is in force.
  bool SetFormat(uint32_t sample_rate, uint32_t channels, int32_t priority);
  bool SetSampleRate(uint32_t sample_rate);
  bool SetChannels(uint32_t channels);
  void SetSystemVolumeType(int32_t type);
  void SetCustomCapture(bool custom);
  void Reset();

  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t min_bitrate() const { return min_bitrate_; }
  uint32_t max_bitrate() const { return max_bitrate_; }
  int32_t format_priority() const { return format_priority_; }
  int32_t system_volume_type() const { return system_volume_type_; }
  bool custom_capture() const { return custom_capture_; }

  // Bits per second for a format: 16 kHz mono and 48 kHz stereo have their
  // own bounds, every other format the default ones.
  static uint32_t GetDefaultMinBitrate(uint32_t sample_rate, uint32_t channels);
  static uint32_t GetDefaultMaxBitrate(uint32_t sample_rate, uint32_t channels);

 private:
  void NotifyChanged(bool report);
  AudioDevice* Device() const;

  AudioDevice* device_;
  KeyPointReporter reporter_;
  int32_t volume_type_priority_ = 0;
  int32_t system_volume_type_ = 0;
  int32_t format_priority_ = 0;
  uint32_t min_bitrate_ = 40960;
  uint32_t max_bitrate_ = 51200;
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 1;
  bool custom_capture_ = false;
};

}  // namespace zomirel::audio
