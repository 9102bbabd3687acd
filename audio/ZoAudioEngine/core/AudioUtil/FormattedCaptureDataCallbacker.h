// Hands captured PCM to an application callback in the format it asked for
// and writes the application's changes back into the captured frame. With no
// usable format the frames pass through in 20 ms chunks, without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"
#include "audio/ZoAudioEngine/core/AudioUtil/PCMFormatConverter.h"

namespace zomirel::audio {

class FormattedCaptureDataCallbacker : public AudioFrameCallback {
 public:
  FormattedCaptureDataCallbacker();
  ~FormattedCaptureDataCallbacker() override;

  void SetCallback(std::weak_ptr<AudioFrameCallback> callback);
  // Takes effect on the next captured frame.
  void SetCallbackFormat(uint32_t sample_rate, uint32_t channels, uint32_t length);
  // Delivers one captured frame; afterwards it holds the written-back audio
  // (or nothing, while the first converted frame is still being gathered).
  void OnCaptureData(AudioFrame* frame);
  void Reset();
  // Delivery to the application.
  void OnAudioFrame(AudioFrame& frame) override;

  DataCallbackFormat format() const;

 private:
  void DeliverToCallback(AudioFrame& frame);
  void DeliverInChunks(AudioFrame& frame);

  std::weak_ptr<AudioFrameCallback> callback_;
  // Guards only the weak reference, so the application may replace its
  // callback from inside a delivery.
  mutable std::mutex callback_mutex_;
  std::unique_ptr<PCMFormatConverter> converter_;
  DataCallbackFormat format_;
  mutable std::mutex mutex_;
};

}  // namespace zomirel::audio
