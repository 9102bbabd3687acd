// Keeps the captured stream alive when the microphone stops delivering: it
// watches the time since the device last produced processed capture and,
// once that passes a threshold, produces silent 20 ms frames on its own
// thread ("AudioDeviceCaptureGuardThread") until real data returns, with
// event 10000 when it starts and 10001 when it stops.
//
// The device's threads write the last event time and the format; the timer
// reads both on the guard's thread, so each is one atomic value. A frame
// that raced with real data is never delivered: the time is read again
// just before delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "basic/thread/MessageLoop.h"
#include "basic/thread/PeriodicTimer.h"

namespace zomirel::audio {

class AudioCaptureGuardCallback {
 public:
  virtual ~AudioCaptureGuardCallback() = default;
  // A silent 20 ms frame, valid during the call.
  virtual void OnCaptureGuardAudioData(AudioFrame* frame) = 0;
};

class AudioDeviceCaptureGuard {
 public:
  static constexpr char kThreadName[] = "AudioDeviceCaptureGuardThread";
  static constexpr uint32_t kDefaultThresholdMs = 2000;
  static constexpr uint32_t kDefaultIntervalMs = 20;
  static constexpr int32_t kFrameMs = 20;

  AudioDeviceCaptureGuard();
  ~AudioDeviceCaptureGuard();
  AudioDeviceCaptureGuard(const AudioDeviceCaptureGuard&) = delete;
  AudioDeviceCaptureGuard& operator=(const AudioDeviceCaptureGuard&) = delete;

  // Not owned; must outlive the guard's timer (cleared by Stop).
  void SetCallback(AudioCaptureGuardCallback* callback);
  void SetConfig(uint32_t interval_ms, uint32_t threshold_ms);
  void StartCaptureGuard(int32_t sample_rate, int32_t channels, int32_t bits);
  // Real processed capture: it marks capture as alive.
  void FeedCaptureData(int32_t sample_rate, int32_t channels, int32_t bits);
  void Stop();

  bool active() const { return active_.load(); }
  // The guard's loop, for tests that wait for it.
  MessageLoop* loop() const { return loop_.get(); }

 private:
  struct Format {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t bits = 0;
  };
  static uint64_t Pack(const Format& format);
  static Format Unpack(uint64_t packed);
  void PostTask(MessageLoop::Task task);
  void OnTimer();

  std::shared_ptr<MessageLoop> loop_;
  std::shared_ptr<PeriodicTimer> timer_;
  // Rate in the high 32 bits, then channels and bits in 16 bits each.
  std::atomic<uint64_t> format_{0};
  std::atomic<uint32_t> threshold_ms_{kDefaultThresholdMs};
  std::atomic<uint32_t> interval_ms_{kDefaultIntervalMs};
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> last_device_event_time_{0};
  std::vector<uint8_t> silence_;
  std::atomic<AudioCaptureGuardCallback*> callback_{nullptr};
};

}  // namespace zomirel::audio
