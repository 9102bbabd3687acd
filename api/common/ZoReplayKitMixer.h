// Turns the two audio streams of an application that records its own screen
// (its own output, type 2, and the microphone, any other type) into one
// stream of mono 16-bit 44.1 kHz sample buffers on a continuous time line.
//
// Each input is re-blocked into 2048-byte blocks (ZoAudioBufferQueue); the
// two are aligned by time once, and the application block is added at half
// level into the microphone block. The output time line starts at the first
// video frame's time (setStartTime) and each output buffer starts where the
// previous one ended, whatever the input times were. While paused a silence
// timer makes 2048-byte blocks of silence at the block rate; the first output
// after resume starts with silence for the gap the pause left.
//
// The mixer also measures the arrival gap of application audio, which its
// owner adds to the time stamps of application video (deltaTime).
//
// Threads: every call may come from any thread; one monitor serialises the
// mixing, the silence ticks (on the default global queue) and resume.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/common/ZoAudioBufferQueue.h"
#include "platform/DispatchQueue.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::api {

class ZoReplayKitMixer : public std::enable_shared_from_this<ZoReplayKitMixer> {
 public:
  using SilenceBlock = std::function<void(const std::shared_ptr<platform::SampleBuffer>&)>;

  static constexpr uint64_t kTypeApplication = 2;
  static constexpr uint32_t kBlockBytes = ZoAudioBufferQueue::kBlockBytes;
  // Microphone blocks held back, after application audio was seen, before
  // the microphone goes out alone.
  static constexpr size_t kMicWaitBlocks = 50;
  // 1024 samples at 44.1 kHz, truncated to whole nanoseconds.
  static constexpr int64_t kSilenceIntervalNs = 1024LL * 1000000000LL / 44100;

  // The output format: 44100 Hz, signed packed 16-bit mono PCM.
  static platform::AudioStreamBasicDescription OutputDescription();

  static std::shared_ptr<ZoReplayKitMixer> Create();
  ~ZoReplayKitMixer();
  ZoReplayKitMixer(const ZoReplayKitMixer&) = delete;
  ZoReplayKitMixer& operator=(const ZoReplayKitMixer&) = delete;

  // Only the first valid time counts: the start of the time line.
  void setStartTime(platform::MediaTime time);
  platform::MediaTime startTime() const;
  platform::MediaTime lastSendTime() const;

  // One input in, at most one mixed output; none while paused or before the
  // start time (the input is then not taken).
  std::shared_ptr<platform::SampleBuffer> newSampleByMix(const std::shared_ptr<platform::SampleBuffer>& sample,
                                                         uint64_t type);

  // Starts (or replaces) the silence timer; each silence buffer goes to
  // `block` on the timer's queue.
  void pause(SilenceBlock block);
  // Ends a pause: the queues are emptied and the next output fills the gap.
  void resume();
  bool isPaused() const;
  void clear();

  // The last arrival gap when it is below 3 s in size; else 0.
  int64_t deltaTime() const;
  void setDeltaTime(int64_t ms) { deltaTime_ = ms; }

  // The steps the mixing is made of, exposed for their own tests.
  // dst += 0.5 * src over `length` bytes of 16-bit samples, clamped.
  static void mixAudioInternal(int16_t* destination, const int16_t* source, uint32_t length);
  // Forgets the arrival tick shared by every mixer.
  static void ResetArrivalTickForTesting();

 private:
  ZoReplayKitMixer();
  // Under `mutex_`.
  void appendSample(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type);
  void pickBuffer(std::shared_ptr<MyAudioBuffer>* first, std::shared_ptr<MyAudioBuffer>* second);
  std::shared_ptr<platform::SampleBuffer> getSendSampleBuffer(std::shared_ptr<MyAudioBuffer> buffer);
  void SilenceTick(const std::shared_ptr<platform::DispatchTimer>& timer, const SilenceBlock& block);

  static std::atomic<int64_t> lastArrivalTick_;

  const platform::AudioStreamBasicDescription asbd_;
  const std::shared_ptr<platform::FormatDescription> format_;
  mutable std::mutex mutex_;
  ZoAudioBufferQueue appSamples_;
  ZoAudioBufferQueue micSamples_;
  bool timeChecked_ = false;
  bool packPauseDelay_ = false;
  bool hasMicIn_ = false;
  bool hasAppIn_ = false;
  platform::MediaTime startTime_;
  platform::MediaTime lastSendTime_;
  platform::MediaTime lastAppTime_;
  std::shared_ptr<platform::DispatchTimer> audioTimer_;
  std::atomic<int64_t> deltaTime_{0};
};

}  // namespace zomirel::api
