// Hands one member's decoded PCM to the application's callback, converted
// to the rate, channels and length it asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioStreamDataCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"
#include "audio/ZoAudioEngine/core/AudioUtil/PCMFormatConverter.h"

namespace zomirel {

// Not synchronised: the owning jitter buffer calls it under its lock.
class FormattedRemoteStreamDataCallbacker : public audio::AudioFrameCallback {
 public:
  FormattedRemoteStreamDataCallbacker() = default;
  ~FormattedRemoteStreamDataCallbacker() override = default;

  void SetUserId(const std::string& user_id) { user_id_ = user_id; }
  // An empty or expired callback drops the converter.
  void SetCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback);
  // Low 32 bits of `format`: the rate; high 32 bits: the channels (2 when
  // absent). Unsupported values keep the source's.
  void SetCallbackFormat(uint64_t format, int32_t samples_per_call);
  // One frame of played PCM, while a callback is alive.
  void OnFrame(AudioFrame& frame);
  // Calls the application's callback with the frame and the user id.
  virtual void Deliver(AudioFrame& frame);

  const audio::DataCallbackFormat& format() const { return format_; }
  bool has_converter() const { return converter_ != nullptr; }

 private:
  void OnAudioFrame(AudioFrame& frame) override { Deliver(frame); }

  std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback_;
  std::string user_id_;
  audio::DataCallbackFormat format_;
  std::unique_ptr<audio::PCMFormatConverter> converter_;
};

}  // namespace zomirel
