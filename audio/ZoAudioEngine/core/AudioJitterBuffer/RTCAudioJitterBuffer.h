// Real-time audio jitter buffer: receives one member's audio packets,
// reorders, de-duplicates and recovers them, and turns them into continuous
// PCM at the configured rate when the playout side pulls.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Accelerate.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/FormattedRemoteStreamDataCallbacker.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PlayoutLevelTracker.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BufferLevelFilter.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogic.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Merge.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEQAudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Normal.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PostDecodeVad.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioEventCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PreemptiveExpand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RandomVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RemoteAudioStatistics.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayManager.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayPeakDetector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NackTracker.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampScaler.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"
#include "audio/ZoAudioEngine/core/AudioUtil/StreamSelector.h"

namespace zomirel {

class RTCAudioJitterBuffer : public AudioJitterBuffer {
 public:
  // `selector` decides which streams are played when their number is
  // limited; the process's selector when none is given.
  explicit RTCAudioJitterBuffer(bool hardware_decoder = false, audio::StreamSelector* selector = nullptr);
  ~RTCAudioJitterBuffer() override;
  RTCAudioJitterBuffer(const RTCAudioJitterBuffer&) = delete;
  RTCAudioJitterBuffer& operator=(const RTCAudioJitterBuffer&) = delete;

  void SetUserId(const std::string& user_id) override;
  void SetEventCallback(std::weak_ptr<QumoRemoteAudioEventCallback> callback) override;
  void SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) override;
  void SetRemoteStreamDataCallbackFormat(uint64_t format, int32_t samples_per_call) override;
  void SetCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                      const std::string& user_id) override;
  // Takes ownership of the frame and releases it before returning. Returns
  // the payload size when the packet was accepted, else 0. The losses it
  // reveals go to the event callback's OnNackList at once, on the calling
  // thread, without the buffer's lock held.
  int32_t InputPacket(std::unique_ptr<AudioFrame> frame) override;
  void ResetStatus() override;
  // Cache range in ms: the minimum is raised to 50, the maximum to 100.
  void SetCacheParams(const AudioCacheParams& params) override;
  void SetNetEQParams(const AudioNetEQParams& params) override;
  void SetBlockThreshold(int32_t threshold_ms) override;
  // The real-time buffer has no evaluation period.
  void SetEvaluationPeriod(int32_t /*period_ms*/) override {}
  void SetDelayParam(int32_t delay_ms) override;
  void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) override;
  // Derives the delay targets from the round-trip time and the loss figures
  // of the statistics object.
  void SetRTT(int32_t rtt_ms) override;
  int32_t low_target_ms() const { return low_target_ms_; }
  // The least delay the buffer aims at: the cache minimum, or the low
  // target when that is longer.
  int32_t minimum_delay_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_manager_->minimum_delay_ms();
  }
  int32_t high_target_ms() const { return high_target_ms_; }
  void GetJitterInfo(uint32_t* decoded_ms, uint32_t* inserted_ms, uint32_t* buffered_ms,
                     uint32_t* target_ms) const override;
  // The output track always evaluates its level here.
  void EnableVolumeEvaluation(bool /*enable*/) override {}
  // Process-wide cache range for buffers created afterwards; (-1, -1)
  // clears it. Other values are taken only when 0 <= min <= max, max >= 1.
  static void SetUserCacheParams(int32_t min_cache_ms, int32_t max_cache_ms);
  int32_t min_cache_ms() const { return min_cache_ms_; }
  int32_t max_cache_ms() const { return max_cache_ms_; }
  int32_t effective_min_cache_ms() const { return EffectiveMinCache(); }
  int32_t effective_max_cache_ms() const { return EffectiveMaxCache(); }
  // Playout pull: fills `frame` with frame_size_ms of PCM, one decode cycle
  // per 10 ms, at the rate the cycle runs at. Returns the bytes delivered,
  // 0 when nothing was delivered.
  int32_t GetAudioFrame(AudioFrame& frame, const FrameCallback& callback) override;
  int32_t GetAudioFrame(AudioFrame& frame) { return GetAudioFrame(frame, nullptr); }
  // Rebuilds every rate-dependent part for `rate` and `channels`.
  void ConfigureRate(int32_t rate, int32_t channels);
  int32_t last_mode() const { return last_mode_; }
  uint64_t cycles() const { return cycles_; }
  // The last retransmission list asked of the NACK tracker: at each packet
  // received, and every 20 ms of playout for the requests to repeat.
  std::vector<uint16_t> last_nack_list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nack_list_;
  }

  // Introspection for the owner and tests.
  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  size_t NumPacketsInBuffer() const;
  bool nack_enabled() const { return nack_ != nullptr; }
  bool eos_mode() const { return eos_mode_; }
  bool selected() const { return selected_; }
  int32_t network_delay_ms() const { return network_delay_ms_.load(); }
  // Samples per channel of one frame on the cycle's timeline.
  int32_t frame_samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return GetFrameSamples();
  }

 private:
  bool AcceptPacket(AudioFrame& frame);
  bool CheckSeqRollback(AudioFrame& frame);
  bool ParseUlvoHeader(AudioFrame& frame);
  bool CheckEOS(const AudioFrame& frame);
  bool CheckDecoder(AudioFrame& frame);
  bool CheckAndSaveAudioInfo(int32_t sample_rate, int32_t channels, int32_t frame_len_ms);
  void InsertPacketInternal(AudioFrame& frame);
  void InsertPacket(const AudioFrame& frame);
  void InsertRedundancyPlaceholders(const Packet& packet, int32_t count);
  void SetRTTAt(int32_t rtt_ms, uint64_t now_ms);
  void UpdateNetworkDelay(uint32_t timestamp_ms);
  // The rate the cycle runs at for the stored rate: rates it does not run
  // natively run at 48000 Hz.
  int32_t TimelineRate() const;
  int32_t TargetLevelMs() const;
  void UpdateJitterInfo();
  void ResetInternal();
  void EnableNack();
  int32_t GetFrameSamples() const;
  int32_t PacketDurationMs() const;
  int32_t EffectiveMaxCache() const { return user_max_cache_ms_ >= 0 ? user_max_cache_ms_ : max_cache_ms_; }
  int32_t EffectiveMinCache() const { return user_min_cache_ms_ >= 0 ? user_min_cache_ms_ : min_cache_ms_; }
  uint64_t Unwrap(uint32_t value);
  int32_t FillFromNetEq(uint8_t* destination, int32_t n);
  int32_t RunCycle(NetEQAudioFrame* block);
  int32_t ChooseOperation(Operations* operation, PacketList* packets);
  int32_t ExtractPackets(size_t required_samples, PacketList* packets);
  int32_t DecodePackets(PacketList* packets, Operations* operation, int32_t* length, int32_t* speech_type);
  int32_t DecodeEach(PacketList* packets, int32_t* length);
  // Hands a decoder-owned output buffer back to the decoder.
  void ReleaseDecoded(AudioFrame& out);
  // Pads or trims a resampled frame by a sample or two to the timeline's
  // frame length.
  void FitToFrame(AudioFrame& frame, int32_t channels) const;
  int32_t ApplyExpand();
  int32_t ApplyAccelerate(const int16_t* decoded, size_t length, bool fast);
  int32_t ApplyPreemptiveExpand(const int16_t* decoded, size_t length);

  std::string user_id_;
  audio::StreamSelector* selector_;
  std::weak_ptr<QumoRemoteAudioEventCallback> event_callback_;
  FormattedRemoteStreamDataCallbacker data_callbacker_;
  AudioFrame work_frame_;
  PlayoutLevelTracker level_tracker_;
  std::weak_ptr<AudioCodecDataProcessingCallback> codec_data_hook_;
  std::string codec_data_user_id_;
  audio::SilkResampler resampler_;
  std::atomic<int32_t> network_delay_ms_{0};
  bool first_frame_pending_ = true;
  // Stream flags, fixed by the first packet of the buffer's life.
  bool flags_set_ = false;
  bool flag_nack_ = false;
  bool flag_rollback_check_ = false;
  bool flag_parser_routing_ = false;
  bool flag_local_numbering_ = false;

  TickTimer tick_timer_;
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 2;
  int32_t frame_len_ms_ = 21;
  bool hardware_decoder_;
  std::unique_ptr<audio::AudioDecoderBase> decoder_;
  int32_t codec_format_ = 0;
  int32_t max_cache_ms_ = 1200;
  int32_t min_cache_ms_ = 200;
  int32_t user_min_cache_ms_ = -1;
  int32_t user_max_cache_ms_ = -1;

  std::unique_ptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<NackTracker> nack_;
  bool nack_decided_ = false;
  std::unique_ptr<DelayPeakDetector> peak_detector_;
  std::unique_ptr<DelayManager> delay_manager_;
  BufferLevelFilter buffer_level_filter_;
  TimestampScaler timestamp_scaler_;
  bool scaler_initialised_ = false;
  int32_t scaler_timeline_rate_ = 0;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<BackgroundNoise> background_noise_;
  RandomVector random_vector_;
  PostDecodeVad vad_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  std::vector<int16_t> mute_factors_;
  std::vector<int16_t> decoded_buffer_;
  std::vector<int16_t> stretch_input_;
  NetEQAudioFrame block_;
  // Decoded PCM not yet handed out: bytes from store_offset_ on.
  std::vector<uint8_t> store_;
  size_t store_offset_ = 0;
  size_t block_bytes_ = 0;
  size_t output_size_samples_ = 480;
  size_t decoder_frame_length_ = 1440;
  int32_t fs_mult_ = 6;
  // The rate and channels the cycle runs at (48000 for rates it does not
  // run natively); the pulled PCM is sized and labelled with these.
  int32_t configured_rate_ = 48000;
  int32_t configured_channels_ = 2;
  int32_t last_mode_ = 0;
  uint32_t playout_timestamp_ = 0;
  uint64_t cycles_ = 0;
  std::unique_ptr<TickTimer::Stopwatch> nack_stopwatch_;
  std::vector<uint16_t> nack_list_;
  int32_t smoothed_rtt_ms_ = 0;
  int32_t expired_extra_ms_ = 0;
  std::weak_ptr<RemoteAudioStatistics> statistics_;
  int32_t smoothed_loss_ = 0;
  int32_t residual_loss_ = 0;
  uint32_t drop_count_ = 0;
  int32_t low_target_ms_ = 0;
  int32_t high_target_ms_ = 0;
  uint64_t last_adjust_ms_ = 0;
  uint16_t prev_seq_ = 0;
  int32_t prev_codec_ = 0;
  uint32_t prev_timestamp_ = 0;

  bool first_packet_received_ = false;
  bool first_media_seen_ = false;
  bool eos_mode_ = false;
  bool new_codec_ = false;
  bool selected_ = true;
  bool audio_info_logged_ = false;
  uint16_t local_seq_ = 0;
  uint32_t local_timestamp_ = 0;
  std::unique_ptr<audio::ZoCUlvoParser> parser_;

  // 32-bit millisecond stamps extended to 64 bits.
  bool unwrap_started_ = false;
  uint64_t unwrap_last_ = 0;
  uint64_t last_eos_timestamp_ = 0;
  uint64_t current_unwrapped_ = 0;
  uint64_t last_unwrapped_ = 0;
  uint32_t last_timestamp_ms_ = 0;
  uint16_t last_seq_ = 0;

  std::atomic<uint32_t> decoded_timestamp_ms_{0};
  std::atomic<uint32_t> inserted_timestamp_ms_{0};
  std::atomic<uint32_t> buffered_ms_{0};
  std::atomic<uint32_t> target_delay_ms_{0};

  uint32_t timestamp_ = 0;
};

}  // namespace zomirel
