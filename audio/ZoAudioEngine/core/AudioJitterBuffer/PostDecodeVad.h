// The jitter buffer's wrapper around the voice activity detector: classifies
// every decoded block so the background noise model learns only from
// non-speech. Runs at 8 and 16 kHz only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/WebRtcVad.h"

namespace zomirel {

class PostDecodeVad {
 public:
  static constexpr int32_t kSpeechTypeComfortNoise = 2;
  // Blocks without detection after which it is started again.
  static constexpr int32_t kVadAutoEnable = 3000;

  PostDecodeVad() = default;
  virtual ~PostDecodeVad();

  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  // Creates the detector when missing (disabling itself when that fails).
  void Enable();
  void Disable();
  // Restarts the detector with its initial model.
  void Init();
  // Classifies 30, 20 and then 10 ms chunks from the start of the block.
  void Update(const int16_t* signal, size_t length, int32_t speech_type, bool sid_frame, int32_t fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }

 private:
  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int32_t sid_interval_counter_ = 0;
  VadInst* vad_instance_ = nullptr;
};

}  // namespace zomirel
