// The asynchronous 3A worker. Captured frames are copied onto a serial
// operation queue, re-cut into frames of exactly 20 ms, passed through echo
// cancellation and noise suppression and then gain control, and handed back
// through the delegate; played frames become the echo canceller's far end.
// Capture frames, played frames and level updates are processed strictly in
// the order they were submitted; stop drops everything still waiting.
//
// The voice library takes only some rates. Captured audio at any other rate
// is converted to the nearest rate above it before it is cut, played audio
// likewise before it becomes the far end; and when the requested output rate
// is not one of the library's, the canceller works at the nearest rate above
// it and its output is converted back.
//
// Levels and the started flag are read on the I/O threads, so they are kept
// as atomic copies; everything else belongs to the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessorDelegate.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataBasicDescription.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAECANSProcessor.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessor.h"
#include "platform/OperationQueue.h"

namespace zomirel::audio {

inline constexpr char kUlvo3AAsyncQueueName[] = "com.kestrin.mirel.audio_3A_async_processor";

class Ulvo3AAsyncProcessor : public std::enable_shared_from_this<Ulvo3AAsyncProcessor> {
 public:
  static std::shared_ptr<Ulvo3AAsyncProcessor> Create(std::weak_ptr<Ulvo3AProcessorDelegate> delegate);
  ~Ulvo3AAsyncProcessor();
  Ulvo3AAsyncProcessor(const Ulvo3AAsyncProcessor&) = delete;
  Ulvo3AAsyncProcessor& operator=(const Ulvo3AAsyncProcessor&) = delete;

  // From the device's queue.
  void start(const DataBasicDescription* format);
  void stop();
  void reset();
  // From the I/O threads: the frame is copied before the call returns.
  void processCaptureData(const AudioFrame* frame);
  void receivePlayedData(const AudioFrame* frame);

  // Runs `block` on the queue while this worker lives.
  void asyncRun(std::function<void(Ulvo3AAsyncProcessor&)> block);
  void update3AStrategy();

  bool needAEC() const;
  bool needANS() const;
  bool needAGC() const;
  bool needAECOrANS() const;
  bool need3A() const;

  // 20 ms of that format in bytes.
  static int32_t getProcesseLengthBytes(const DataBasicDescription& format);
  static bool hasValidFixedLength(const AudioFrame& frame);

  Ulvo3ALevels levels() const;
  bool isStarted() const { return started_.load(); }
  // Drops what waits and lets the running operation finish, so that no
  // operation holds the worker any more (not from the queue itself).
  void shutdown();
  // Waits until everything submitted before the call has run or been
  // dropped; false after `limit`.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  explicit Ulvo3AAsyncProcessor(std::weak_ptr<Ulvo3AProcessorDelegate> delegate);

  // On the queue.
  void update3AProcessor();
  void updateAECANSProcessor();
  void handleInFrameDecriptionChanged(const DataBasicDescription& format);
  void reinitialize();
  void processQueuedCapture(AudioFrame& frame);
  void processFixedLengthFrame(AudioFrame& frame);
  AudioFrame* AECANSProcess(AudioFrame& frame);
  void AGCProcess(AudioFrame& frame);
  bool needResample(const AudioFrame& frame) const;
  void createResamplerIfNeeded(const AudioFrame& frame);
  AudioFrame* resample(AudioFrame& frame);
  void sendProcessedData(AudioFrame* frame);
  void setLevels(const Ulvo3ALevels& levels);
  // The frame itself at a rate the library takes, else its conversion.
  AudioFrame* ToLibraryRate(AudioFrame& frame, std::unique_ptr<SilkResampler>& resampler, AudioFrame& out);

  std::unique_ptr<AudioFrameRingBuffer> _captureBufferFor20MSLength;
  std::unique_ptr<UlvoAECANSProcessor> _AECANSProcessor;
  std::unique_ptr<SilkResampler> _resampler;
  AudioFrame _resamplerHelpBuffer;
  std::unique_ptr<UlvoAGCProcessor> _AGCProcessor;
  // Rate adaptation around the voice library.
  std::unique_ptr<SilkResampler> capture_rate_resampler_;
  AudioFrame capture_rate_buffer_;
  std::unique_ptr<SilkResampler> play_rate_resampler_;
  AudioFrame play_rate_buffer_;
  std::unique_ptr<SilkResampler> out_rate_resampler_;
  AudioFrame out_rate_buffer_;

  std::atomic<bool> started_{false};
  std::unique_ptr<platform::OperationQueue> operationQueue;
  const std::weak_ptr<Ulvo3AProcessorDelegate> processedDataDelegate;
  // One copy of all three, taken and replaced whole.
  mutable std::mutex levels_mutex_;
  Ulvo3ALevels levels_;
  DataBasicDescription inFrameDecription;
  DataBasicDescription outFrameDecription;
};

}  // namespace zomirel::audio
