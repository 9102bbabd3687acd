// One platform output unit bound to one device, set up for capture, playout
// or both. Capture renders the input bus into a buffer the wrapper owns,
// converts it to 16-bit and hands it on; playout lets the owner fill the
// unit's buffer and fades the first 800 ms in. The 200th failing capture in
// a row is reported once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataBasicDescription.h"
#include "platform/audiohw/AudioHardware.h"

namespace zomirel::audio {

struct AudioUnitConfig {
  virtual ~AudioUnitConfig() = default;
  bool use_voice_processing = false;
  bool enable_input = false;
  bool enable_output = false;
  DataBasicDescription format;
  Hardware hardware;
};

// The buffer a capture-only unit renders its input bus into. Grows only.
class AudioBufferListHolder {
 public:
  explicit AudioBufferListHolder(const platform::audiohw::StreamDescription& format);
  virtual ~AudioBufferListHolder() = default;
  AudioBufferListHolder(const AudioBufferListHolder&) = delete;
  AudioBufferListHolder& operator=(const AudioBufferListHolder&) = delete;

  void Reserve(uint32_t frames);
  platform::audiohw::AudioBufferList* list() { return list_storage_.empty() ? nullptr : list_; }
  uint32_t capacity_frames() const { return capacity_frames_; }

 private:
  platform::audiohw::StreamDescription format_;
  platform::audiohw::AudioBufferList* list_ = nullptr;
  std::vector<uint64_t> list_storage_;
  std::vector<uint64_t> data_storage_;
  uint32_t capacity_frames_ = 0;
};

class AudioUnitWrapper {
 public:
  // Failed captures in a row that make one report.
  static constexpr uint32_t kCaptureFailureReportCount = 200;
  static constexpr int32_t kCaptureFailureEventCode = 10050;

  explicit AudioUnitWrapper(const AudioUnitConfig& config);
  virtual ~AudioUnitWrapper();
  AudioUnitWrapper(const AudioUnitWrapper&) = delete;
  AudioUnitWrapper& operator=(const AudioUnitWrapper&) = delete;

  // Success when already running or when no unit could be made.
  DeviceErrorApple Start();
  // Once it returns no callback of this wrapper runs. Success when not running.
  DeviceErrorApple Stop();
  bool IsRunning() const { return running_.load(); }
  const AudioUnitConfig& config() const { return config_; }
  bool HasUnit() const { return unit_ != nullptr; }

  // Set by the owner right after a successful start, while the I/O thread
  // already runs, hence atomic. Not owned.
  void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) { capture_data_callback_.store(callback); }
  void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) { play_data_callback_.store(callback); }
  void SetEventCallback(AudioUnitEventCallback* callback) { event_callback_.store(callback); }

 private:
  static platform::audiohw::Status IoCallback(void* ref_con, uint32_t* action_flags,
                                              const platform::audiohw::AudioTimeStamp* time_stamp, uint32_t bus,
                                              uint32_t frames, platform::audiohw::AudioBufferList* io_data);
  void CreateAudioUnit();
  DeviceErrorApple Capture(uint32_t* action_flags, const platform::audiohw::AudioTimeStamp* time_stamp,
                           uint32_t frames, platform::audiohw::AudioBufferList* list);
  void Play(platform::audiohw::AudioBufferList* list);
  void PointFrameAt(AudioFrame& frame, platform::audiohw::AudioBuffer& buffer) const;

  std::atomic<bool> running_{false};
  AudioUnitConfig config_;
  platform::audiohw::StreamDescription stream_format_;
  platform::audiohw::Unit unit_ = nullptr;
  std::unique_ptr<AudioBufferListHolder> input_holder_;
  std::atomic<AudioUnitPlayDataCallback*> play_data_callback_{nullptr};
  std::atomic<AudioUnitCaptureDataCallback*> capture_data_callback_{nullptr};
  std::atomic<AudioUnitEventCallback*> event_callback_{nullptr};
  std::mutex lock_;
  uint32_t capture_failures_ = 0;
  std::unique_ptr<float> fade_elapsed_ms_;
};

}  // namespace zomirel::audio
