// The per-member audio jitter buffer as the remote audio stream drives it:
// received packets go in, the playout device pulls PCM out. The real-time
// buffer (rooms) and the live buffer (live streams) both implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioCodecDataProcessingCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioEventCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioStreamDataCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RemoteAudioStatistics.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel {

// Cache range of one member's buffer, in ms. The real-time buffer reads only
// the minimum and maximum; the live buffer all four.
struct AudioCacheParams {
  bool force_loading = false;
  int32_t target_cache_ms = 0;
  int32_t min_cache_ms = 0;
  int32_t max_cache_ms = 0;
};

// Delay tuning of the real-time buffer.
struct AudioNetEQParams {
  int32_t expired_extra_duration_ms = 0;
  float peak_factor = 0.0f;
  float keep_factor = 0.0f;
  float limit_probability = 0.0f;
};

class AudioJitterBuffer {
 public:
  // Receives the pulled frame after it was filled, before the pull returns.
  using FrameCallback = std::function<void(AudioFrame& frame)>;

  // Ring of the output track between the fill and the caller.
  static constexpr int32_t kTrackRingBytes = 51200;

  virtual ~AudioJitterBuffer() = default;

  virtual void SetUserId(const std::string& user_id) = 0;
  virtual void SetEventCallback(std::weak_ptr<QumoRemoteAudioEventCallback> callback) = 0;
  virtual void SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) = 0;
  // Low 32 bits of `format`: sample rate; high 32 bits: channels (2 when
  // absent). Unsupported values mean "keep the buffer's own".
  virtual void SetRemoteStreamDataCallbackFormat(uint64_t format, int32_t samples_per_call) = 0;
  virtual void SetCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                              const std::string& user_id) = 0;
  // Fills `frame` with its frame_size_ms of PCM. Returns the bytes
  // delivered, 0 when nothing was delivered.
  virtual int32_t GetAudioFrame(AudioFrame& frame, const FrameCallback& callback) = 0;
  // Takes ownership of one received packet and releases it before
  // returning. Returns the payload size when it was accepted, else 0.
  virtual int32_t InputPacket(std::unique_ptr<AudioFrame> frame) = 0;
  virtual void SetCacheParams(const AudioCacheParams& params) = 0;
  virtual void SetNetEQParams(const AudioNetEQParams& params) = 0;
  virtual void SetBlockThreshold(int32_t threshold_ms) = 0;
  virtual void SetEvaluationPeriod(int32_t period_ms) = 0;
  virtual void SetDelayParam(int32_t delay_ms) = 0;
  virtual void SetRTT(int32_t rtt_ms) = 0;
  // Sender ms of the newest decoded and inserted packets, ms held, target
  // delay ms. Read without the buffer's lock.
  virtual void GetJitterInfo(uint32_t* decoded_ms, uint32_t* inserted_ms, uint32_t* buffered_ms,
                             uint32_t* target_ms) const = 0;
  virtual void ResetStatus() = 0;
  virtual void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) = 0;
  virtual void EnableVolumeEvaluation(bool enable) = 0;
  // These five reach the buffer's output track, under the buffer's lock.
  virtual void MuteAudio(bool mute);
  virtual void MuteAudioInSpeaker(bool mute);
  virtual void SetVolume(int32_t volume);
  virtual int32_t GetVolume();
  virtual int32_t GetVolumeLevel();

 protected:
  AudioJitterBuffer() : track_(std::make_unique<audio::AudioTrackBase>(kTrackRingBytes)) {}

  // Refuses a stream format that is neither mono nor stereo or whose rate the
  // buffer cannot take (`rate_ok`); otherwise saves it in `*saved_rate` and
  // `*saved_channels`, logging each change.
  static bool SaveStreamFormat(int32_t sample_rate, int32_t channels, bool rate_ok, int32_t* saved_rate,
                               int32_t* saved_channels);

  // Guards all of a buffer's state; every call into a buffer takes it,
  // except the lock-free reads that say so.
  mutable std::mutex mutex_;
  // Between the fill and the caller: volume, mute, level and the caller's
  // format.
  std::unique_ptr<audio::AudioTrackBase> track_;
};

}  // namespace zomirel
