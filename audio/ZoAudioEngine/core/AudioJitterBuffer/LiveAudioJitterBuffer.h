// The jitter buffer of a member whose audio comes from a live stream. Live
// audio tolerates seconds of delay, so this buffer works in whole encoded
// frames and milliseconds of cache: it holds a large cache (5 s by
// default), goes quiet and "loads" when the cache runs dry, plays again
// when data arrives, moves its target between a minimum and a maximum from
// the arrival jitter and the number of recent stalls, and drains an
// oversized cache by playing slightly faster through SoundTouch (tempo
// without pitch).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace soundtouch {
class SoundTouch;
}

namespace zomirel {

class LiveAudioJitterBuffer : public AudioJitterBuffer {
 public:
  enum LoadingState : int32_t { kNotStarted = 0, kPlaying = 1, kLoading = 2 };

  static constexpr int32_t kDefaultTargetCacheMs = 5000;
  static constexpr int32_t kDefaultMinCacheMs = 1000;
  static constexpr int32_t kDefaultMaxCacheMs = 5000;
  static constexpr int32_t kDefaultBlockThresholdMs = 800;
  static constexpr int32_t kDefaultEvaluationPeriodMs = 500;
  // Frames are dropped one per input once the playout side has not pulled
  // for this long, so a stopped player does not grow the cache.
  static constexpr uint64_t kPullTimeoutMs = 200;
  static constexpr size_t kFrameCountLimit = 100000;

  explicit LiveAudioJitterBuffer(bool hardware_decoder = false);
  ~LiveAudioJitterBuffer() override;
  LiveAudioJitterBuffer(const LiveAudioJitterBuffer&) = delete;
  LiveAudioJitterBuffer& operator=(const LiveAudioJitterBuffer&) = delete;

  void SetUserId(const std::string& user_id) override;
  void SetEventCallback(std::weak_ptr<QumoRemoteAudioEventCallback> callback) override;
  void SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) override;
  void SetRemoteStreamDataCallbackFormat(uint64_t /*format*/, int32_t /*samples_per_call*/) override {}
  void SetCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> /*callback*/,
                                      const std::string& /*user_id*/) override {}
  int32_t GetAudioFrame(AudioFrame& frame, const FrameCallback& callback) override;
  int32_t InputPacket(std::unique_ptr<AudioFrame> frame) override;
  void SetCacheParams(const AudioCacheParams& params) override;
  void SetNetEQParams(const AudioNetEQParams& /*params*/) override {}
  void SetBlockThreshold(int32_t threshold_ms) override;
  void SetEvaluationPeriod(int32_t period_ms) override;
  void SetDelayParam(int32_t /*delay_ms*/) override {}
  void SetRTT(int32_t /*rtt_ms*/) override {}
  // Play timestamp, newest input timestamp, cache duration, and 0.
  void GetJitterInfo(uint32_t* decoded_ms, uint32_t* inserted_ms, uint32_t* buffered_ms,
                     uint32_t* target_ms) const override;
  void ResetStatus() override;
  void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) override;
  void EnableVolumeEvaluation(bool enable) override;

  // State, for the owner's diagnostics and tests.
  float speed() const;
  int32_t target_cache_ms() const;
  int32_t min_cache_ms() const;
  int32_t max_cache_ms() const;
  int32_t stall_count() const;
  int32_t loading_state() const;
  size_t queued_frames() const;
  int32_t sample_rate() const;
  int32_t channels() const;
  // Duration of one frame as the arrival statistics count it.
  int32_t FrameDurationMs(int32_t codec_format) const;

 private:
  enum class PendingEvent { kNone, kFirstFrame, kLoadingBegin, kLoadingEnd };

  bool CreateAndInitDecoder(AudioFrame& frame);
  bool CheckAndSaveAudioInfo(int32_t sample_rate, int32_t channels, int32_t samples_per_frame);
  void DiscardCache(uint64_t now_ms);
  void DropOldest();
  uint32_t CacheDurationMs() const;
  void Evaluate(uint64_t now_ms, uint32_t cache_ms);
  void AdjustTargetCache(int32_t jitter_ms, uint64_t now_ms);
  bool IsFixedSmallCache() const;
  void SpeedUp(uint32_t cache_ms);
  void NormalSpeed(uint32_t cache_ms);
  bool NeedLoading(uint64_t now_ms, uint32_t cache_ms, PendingEvent* event);
  int32_t FillPcm(uint8_t* destination, int32_t bytes);
  int32_t ReceiveFromSoundTouch(uint8_t* destination, int32_t bytes);
  void FeedSoundTouch(const AudioFrame& decoded);
  void SetUpSoundTouch();

  std::string user_id_;
  std::weak_ptr<QumoRemoteAudioEventCallback> event_callback_;
  std::weak_ptr<QumoRemoteAudioStreamDataCallback> data_callback_;
  std::mutex data_callback_mutex_;

  AudioFrame work_frame_;
  int32_t samples_per_frame_ = 1024;
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 2;

  int64_t average_extra_gap_ms_ = 0;
  int64_t extra_gap_sum_ms_ = 0;
  int32_t extra_gap_count_ = 0;

  uint64_t last_pull_ms_ = 0;
  uint64_t last_input_ms_ = 0;
  uint64_t last_evaluation_ms_ = 0;
  uint64_t last_stall_decay_ms_ = 0;
  uint64_t decrease_timer_start_ms_ = 0;

  std::atomic<uint32_t> play_timestamp_ms_{0};
  std::atomic<uint32_t> last_input_timestamp_ms_{0};
  std::atomic<uint32_t> cache_duration_ms_{0};

  bool force_loading_ = false;
  int32_t target_cache_ms_ = kDefaultTargetCacheMs;
  int32_t min_cache_ms_ = kDefaultMinCacheMs;
  int32_t max_cache_ms_ = kDefaultMaxCacheMs;
  int32_t block_threshold_ms_ = kDefaultBlockThresholdMs;
  int32_t evaluation_period_ms_ = kDefaultEvaluationPeriodMs;

  int32_t stall_count_ = 0;
  int32_t stable_periods_ = 0;

  std::unique_ptr<audio::AudioDecoderBase> decoder_;
  bool hardware_decoder_;
  std::unique_ptr<soundtouch::SoundTouch> sound_touch_;
  int32_t sound_touch_channels_ = 0;
  std::vector<float> float_scratch_;

  float speed_ = 1.0f;
  std::deque<std::unique_ptr<AudioFrame>> frames_;
  int32_t loading_state_ = kNotStarted;
  bool first_frame_pending_ = true;
  uint64_t data_available_ms_ = 0;
  std::weak_ptr<RemoteAudioStatistics> statistics_;
  uint64_t last_force_loading_log_ms_ = 0;
  int32_t force_loading_log_interval_ms_ = 3000;
};

}  // namespace zomirel
