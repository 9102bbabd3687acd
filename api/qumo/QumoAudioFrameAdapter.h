// Hands one kind of the audio engine's PCM frames to the engine object:
// raw or processed capture, the mixed playout, or the mix of everything.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"

namespace zomirel::api {

class QumoEngine;

class QumoAudioFrameAdapter final : public audio::AudioFrameCallback {
 public:
  enum class Kind { kCaptureRaw, kCaptureProcessed, kPlayout, kMixedAll };

  QumoAudioFrameAdapter(std::weak_ptr<QumoEngine> engine, Kind kind) : engine_(std::move(engine)), kind_(kind) {}
  void OnAudioFrame(AudioFrame& frame) override;

 private:
  std::weak_ptr<QumoEngine> engine_;
  const Kind kind_;
};

}  // namespace zomirel::api
