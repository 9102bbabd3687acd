// The four callback objects the capture-and-encode module hands the audio
// engine for its local stream, and the sender that carries packed frames to
// the network. The module owns them for its whole life and the engine holds
// them weakly, so a callback the module dropped is skipped; each one holds
// the module weakly and does nothing once the module is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "basic/module/sink/ZoCSinkManager.h"

namespace zomirel {

namespace api {
class ZoCCaptureAndEnc;
}  // namespace api

// Raw captured PCM (`raw` set) or PCM after the engine's processing.
class ZoCAudioCaptureDataCallback : public audio::AudioFrameCallback {
 public:
  ZoCAudioCaptureDataCallback(std::weak_ptr<api::ZoCCaptureAndEnc> module, bool raw)
      : module_(std::move(module)), raw_(raw) {}
  void OnAudioFrame(AudioFrame& frame) override;

 private:
  const std::weak_ptr<api::ZoCCaptureAndEnc> module_;
  const bool raw_;
};

// Each encoded frame, for the module's delegate.
class ZoCEncodedAudioDataCallback : public audio::AudioFrameCallback {
 public:
  explicit ZoCEncodedAudioDataCallback(std::weak_ptr<api::ZoCCaptureAndEnc> module) : module_(std::move(module)) {}
  void OnAudioFrame(AudioFrame& frame) override;

 private:
  const std::weak_ptr<api::ZoCCaptureAndEnc> module_;
};

// Each encoded frame packed with the audio packet header, for the network.
class ZoCAudioEncodeUlvoDataCallback : public audio::AudioFrameCallback {
 public:
  explicit ZoCAudioEncodeUlvoDataCallback(std::weak_ptr<api::ZoCCaptureAndEnc> module) : module_(std::move(module)) {}
  void OnAudioFrame(AudioFrame& frame) override;

 private:
  const std::weak_ptr<api::ZoCCaptureAndEnc> module_;
};

// Hands each packed frame to the sink the network registered for the local
// member's encoded audio (kind 2, id "0xFFFFFFFFFFFFFFFF", stream key 1).
// The registration is looked up again for every frame, so a sink registered
// later is found at once; without one the frame is dropped.
class AudioDataSender {
 public:
  static constexpr uint64_t kAudioStreamKey = 1;

  // False when the frame was dropped for want of a sink.
  bool SendEncodedAudio(const AudioFrame* frame);

 private:
  std::mutex mutex_;
  std::weak_ptr<SinkManager::ISink> registration_;
};

}  // namespace zomirel
