// The device's capture post-processor: every captured frame and every
// played frame passes through it. It asks its delegate (the device) for the
// current 3A levels, runs the synchronous chain in place with the
// synchronous levels, and hands the frame to the asynchronous worker; when
// no asynchronous step runs, the frame goes on to the delegate at once,
// otherwise the worker delivers the processed audio later, from its queue.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AAsyncProcessor.h"
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessorDelegate.h"
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ASyncProcessor.h"

namespace zomirel::audio {

class Ulvo3AProcessor : public Ulvo3AProcessorDelegate, public std::enable_shared_from_this<Ulvo3AProcessor> {
 public:
  // The synchronous processor and the worker, whose delegate this is. Null
  // when the worker's queue cannot be started.
  static std::shared_ptr<Ulvo3AProcessor> Create();
  ~Ulvo3AProcessor() override;
  Ulvo3AProcessor(const Ulvo3AProcessor&) = delete;
  Ulvo3AProcessor& operator=(const Ulvo3AProcessor&) = delete;

  // From the device's queue; `format` is the capture format with 16 bits.
  void start(const DataBasicDescription* format);
  void stop();
  void reset();
  // The capture road (capture I/O thread) and the reference road (playout
  // I/O thread).
  void processCaptureData(AudioFrame* frame);
  void receivePlayedData(AudioFrame* frame);
  void sendProcessedData(AudioFrame* frame);

  // Ulvo3AProcessorDelegate, towards the worker.
  Ulvo3AStrategyResult onGet3AStrategy() override;
  void onSend3AProcessedData(AudioFrame* frame) override;

  std::weak_ptr<Ulvo3AProcessorDelegate> processedDataDelegate() const { return _processedDataDelegate; }
  void setProcessedDataDelegate(std::weak_ptr<Ulvo3AProcessorDelegate> delegate) {
    _processedDataDelegate = std::move(delegate);
  }
  const std::shared_ptr<Ulvo3AAsyncProcessor>& asyncProcessor() const { return _asyncProcessor; }
  const std::shared_ptr<Ulvo3ASyncProcessor>& syncProcessor() const { return _syncProcessor; }

 private:
  Ulvo3AProcessor() = default;

  std::shared_ptr<Ulvo3ASyncProcessor> _syncProcessor;
  std::weak_ptr<Ulvo3AProcessorDelegate> _processedDataDelegate;
  std::shared_ptr<Ulvo3AAsyncProcessor> _asyncProcessor;
};

}  // namespace zomirel::audio
