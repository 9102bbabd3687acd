/*
 * Drives the WebRTC detector and keeps a speech flag for the latest decoded block. Enable must
 * come first, because Update returns early without it. Comfort noise, SID frames and rates above
 * 16 kHz stop detection and report speech; a run of ordinary blocks then restarts it.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PostDecodeVad.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {
constexpr const char* kPostDecodeVadTag = "AudioEngine:PostDecodeVad";
constexpr int kVadMode = 0;
}  // namespace

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_ != nullptr) WebRtcVad_Free(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (vad_instance_ == nullptr) {
    vad_instance_ = WebRtcVad_Create();
    if (vad_instance_ == nullptr) {
      ZOC_LOGE("%s cannot create the detector", kPostDecodeVadTag);
      Disable();
      return;
    }
  }
  Init();
  enabled_ = true;
}

// Keeps the detector for a later Enable, and leaves the speech flag as it was.
void PostDecodeVad::Disable() {
  enabled_ = false;
  running_ = false;
}

void PostDecodeVad::Init() {
  running_ = false;
  if (vad_instance_ != nullptr) {
    WebRtcVad_Init(vad_instance_);
    WebRtcVad_set_mode(vad_instance_, kVadMode);
    running_ = true;
  }
}

void PostDecodeVad::Update(const int16_t* signal, size_t length, int32_t speech_type, bool sid_frame,
                           int32_t fs_hz) {
  if (vad_instance_ == nullptr || !enabled_) return;
  if (speech_type == kSpeechTypeComfortNoise || sid_frame || fs_hz > 16000) {
    running_ = false;
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else if (!running_) {
    ++sid_interval_counter_;
  }
  if (sid_interval_counter_ >= kVadAutoEnable) {
    // Once: restarting on every later block would throw the model away each
    // time.
    sid_interval_counter_ = 0;
    Init();
  }
  if (length > 0 && running_ && signal != nullptr) {
    size_t index = 0;
    // A block shorter than 10 ms runs no chunk and so counts as non-speech.
    active_speech_ = false;
    for (int frame_ms = 30; frame_ms >= 10; frame_ms -= 10) {
      const size_t frame_samples = static_cast<size_t>(frame_ms * fs_hz / 1000);
      // A zero chunk size would keep the loop below from ever advancing.
      if (frame_samples == 0) break;
      // For 400 samples at 8 kHz, one 240-sample chunk and then one 160-sample chunk use up the
      // block. index never passes length, so the unsigned difference cannot wrap.
      while (length - index >= frame_samples) {
        const int result = WebRtcVad_Process(vad_instance_, fs_hz, &signal[index], frame_samples);
        active_speech_ = active_speech_ || result == 1;
        index += frame_samples;
      }
    }
  }
}

}  // namespace zomirel
